"""The interpreter exits normally while daemon threads are inside kavelin calls.

While the interpreter finalises, a thread that tries to take the interpreter lock back is cut off;
such a thread inside the extension must neither abort the process nor run C++ code any more.
"""

import collections
import os
import signal
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

_HERE = os.path.dirname(os.path.abspath(__file__))

_PRELUDE = """
import sys, threading, time
sys.path.insert(0, {tests!r})
import kavelin

def start(target, n=1):
    threads = [threading.Thread(target=target, daemon=True) for _ in range(n)]
    for t in threads:
        t.start()
    return threads

def quadratic(t):
    x = t.suggest_float("x", -10, 10)
    return x * x
"""

# name -> (script body, expected return code)
_SCRIPTS = {
    "tpe optimize": ("""
def work():
    kavelin.create_study(sampler=kavelin.TPESampler(seed=1)).optimize(quadratic, 10**6)
start(work)
time.sleep(0.3)
""", 0),
    "objective that sleeps": ("""
def objective(t):
    time.sleep(0.001)
    return quadratic(t)
def work():
    kavelin.create_study(sampler=kavelin.TPESampler(seed=1)).optimize(objective, 10**6)
start(work, 2)
time.sleep(0.3)
""", 0),
    "storage calls": ("""
storage = kavelin.InMemoryStorage()
study = kavelin.create_study(storage=storage, sampler=kavelin.RandomSampler(seed=0))
def work():
    for i in range(10**6):
        t = study.ask()
        t.suggest_int("n", 0, 9)
        study.tell(t.number, 1.0)
        study.set_user_attr("k", str(i))
        study.trials[-1].user_attrs.to_dict()
start(work, 3)
time.sleep(0.3)
""", 0),
    "sampler and storage written in Python": ("""
from dict_storage import DictStorage
class Sampler:
    def before_trial(self, ctx, storage): pass
    def sample_independent(self, ctx, storage, name, distribution):
        time.sleep(0.0005)
        return distribution.to_dict().get("low", 0)
    def sample_joint(self, ctx, storage, space): return {}
    def after_trial(self, ctx, storage, state, values): pass
def work():
    kavelin.create_study(storage=DictStorage(), sampler=Sampler()).optimize(quadratic, 10**6)
start(work, 2)
time.sleep(0.3)
""", 0),
    "interrupted join": ("""
def work():
    kavelin.create_study(sampler=kavelin.TPESampler(seed=2)).optimize(quadratic, 10**6)
for t in start(work, 4):
    t.join(0.3)
    raise KeyboardInterrupt
""", -signal.SIGINT),
}


@pytest.mark.parametrize("name", sorted(_SCRIPTS))
def test_exit_while_threads_run_inside_kavelin(name):
    body, expected = _SCRIPTS[name]
    source = textwrap.dedent(_PRELUDE.format(tests=_HERE)) + textwrap.dedent(body)
    env = dict(os.environ)
    failures = []
    # Several runs at once: the crash depends on where each thread is when the interpreter ends.
    for _ in range(5):
        runs = [
            subprocess.Popen([sys.executable, "-c", source], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
            for _ in range(4)
        ]
        for run in runs:
            _, err = run.communicate(timeout=120)
            if run.returncode != expected or "terminate called" in err:
                failures.append((run.returncode, err[-500:]))
    assert not failures, failures


# Four daemon threads run `optimize` over objects written in Python while the main thread returns:
# every call into such an object takes the interpreter lock back from a thread that may find the
# interpreter finalising, or already gone.
_PYTHON_OBJECTS = """
from dict_storage import DictStorage
class Sampler:
    def before_trial(self, ctx, storage): pass
    def sample_independent(self, ctx, storage, name, distribution):
        return distribution.to_dict().get("low", 0)
    def sample_joint(self, ctx, storage, space): return {}
    def after_trial(self, ctx, storage, state, values): pass
class Queue:
    def __init__(self): self.ids = []
    def enqueue(self, trial_id): self.ids.append(trial_id)
    def dequeue(self): return self.ids.pop(0) if self.ids else None
def work():
    kavelin.create_study(%s).optimize(quadratic, 10**6)
start(work, 4)
time.sleep(%s)
"""

_STUDIES = {
    "python storage": "storage=DictStorage(), sampler=kavelin.RandomSampler()",
    "python sampler": "sampler=Sampler()",
    "cached python backend": "storage=kavelin.CachedStorage(DictStorage()), sampler=Sampler()",
    "python queue": "trial_queue=Queue(), sampler=kavelin.RandomSampler()",
}


@pytest.mark.parametrize("name", sorted(_STUDIES))
def test_exit_while_daemon_threads_call_objects_written_in_python(name):
    prelude = textwrap.dedent(_PRELUDE.format(tests=_HERE))
    # The main thread returns at once or a little later: the threads meet finalisation at its start
    # or in its last steps, after the interpreter freed the thread states.
    sources = [prelude + _PYTHON_OBJECTS % (_STUDIES[name], pause) for pause in ("0", "0.05")]

    def run(source):
        done = subprocess.run([sys.executable, "-c", source], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=120)
        return done.returncode, done.stderr[-300:]

    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(run, sources * 20))
    ends = collections.Counter(code for code, _ in results)
    failures = [(code, err) for code, err in results if code != 0 or "Fatal Python error" in err]
    assert not failures, (dict(ends), failures[:3])
