"""InMemoryTrialQueue and the enqueue/dequeue methods shared by the queue classes."""

import threading

import pytest

import kavelin


def test_class_shape():
    cls = kavelin.InMemoryTrialQueue
    assert cls.__module__ == "kavelin"
    assert cls.__text_signature__ == "()"
    assert cls.__doc__ in (None, "")
    assert [n for n in vars(cls) if not n.startswith("__")] == ["enqueue", "dequeue"]
    assert cls.enqueue.__text_signature__ == "($self, trial_id)"
    assert cls.dequeue.__text_signature__ == "($self)"
    assert cls.enqueue.__doc__ in (None, "")
    assert type("Sub", (cls,), {}).__base__ is cls  # open to subclasses; the class stays immutable


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"size": 1})])
def test_constructor_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError):
        kavelin.InMemoryTrialQueue(*args, **kwargs)


def test_first_in_first_out():
    queue = kavelin.InMemoryTrialQueue()
    assert queue.dequeue() is None
    assert queue.enqueue(5) is None
    queue.enqueue(trial_id=3)
    assert [queue.dequeue(), queue.dequeue(), queue.dequeue()] == [5, 3, None]
    # The same id may be queued twice; nothing is looked up.
    queue.enqueue(7)
    queue.enqueue(7)
    assert [queue.dequeue(), queue.dequeue()] == [7, 7]


class Index:
    def __index__(self):
        return 12


@pytest.mark.parametrize(
    "value, expected",
    [(0, 0), (4294967295, 4294967295), (True, 1), (False, 0), (Index(), 12)],
)
def test_enqueue_accepts(value, expected):
    queue = kavelin.InMemoryTrialQueue()
    queue.enqueue(value)
    result = queue.dequeue()
    assert result == expected and type(result) is int


@pytest.mark.parametrize(
    "value, exc, text",
    [
        (-1, OverflowError, "number too small to fit in target type"),
        (4294967296, OverflowError, "number too large to fit in target type"),
        ("1", TypeError, None),
        (1.0, TypeError, None),
        (None, TypeError, None),
    ],
)
def test_enqueue_refuses(value, exc, text):
    queue = kavelin.InMemoryTrialQueue()
    with pytest.raises(exc) as excinfo:
        queue.enqueue(value)
    if text is not None:
        assert excinfo.value.args[0] == text
    assert excinfo.value.__notes__ == ["while processing 'trial_id'"]
    assert queue.dequeue() is None


@pytest.mark.parametrize(
    "call",
    [
        lambda q: q.enqueue(),
        lambda q: q.enqueue(1, 2),
        lambda q: q.enqueue(id=1),
        lambda q: q.dequeue(1),
    ],
)
def test_binding_errors(call):
    with pytest.raises(TypeError):
        call(kavelin.InMemoryTrialQueue())


def test_objects_are_independent():
    a, b = kavelin.InMemoryTrialQueue(), kavelin.InMemoryTrialQueue()
    a.enqueue(1)
    assert b.dequeue() is None
    assert a.dequeue() == 1


def test_threads_lose_no_entry():
    queue = kavelin.InMemoryTrialQueue()
    taken = []
    lock = threading.Lock()

    def produce(base):
        for i in range(500):
            queue.enqueue(base + i)

    def consume():
        got = []
        for _ in range(2000):
            value = queue.dequeue()
            if value is not None:
                got.append(value)
        with lock:
            taken.extend(got)

    producers = [threading.Thread(target=produce, args=(k * 1000,)) for k in range(4)]
    consumers = [threading.Thread(target=consume) for _ in range(2)]
    for thread in producers + consumers:
        thread.start()
    for thread in producers + consumers:
        thread.join()
    while (value := queue.dequeue()) is not None:
        taken.append(value)
    assert sorted(taken) == sorted(k * 1000 + i for k in range(4) for i in range(500))


def test_study_shares_the_queue_object():
    queue = kavelin.InMemoryTrialQueue()
    study = kavelin.create_study(trial_queue=queue)
    assert study.trial_queue is queue
    study.enqueue_trial({"x": 1.0})
    # The study queued the waiting trial's id in the object's own queue.
    assert queue.dequeue() == 0
    assert queue.dequeue() is None
    # An id queued through the object is what the next ask takes.
    study.enqueue_trial({"x": 2.0})
    waiting = queue.dequeue()
    queue.enqueue(waiting)
    trial = study.ask()
    assert trial.number == 1
    assert trial.suggest_float("x", 0.0, 5.0) == 2.0


def test_default_queue_is_a_new_in_memory_queue():
    study = kavelin.create_study()
    assert type(study.trial_queue) is kavelin.InMemoryTrialQueue
    assert study.trial_queue.dequeue() is None
