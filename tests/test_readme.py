"""The README's examples run as written: the first study is examples/quickstart.py, the recipe for
several worker processes gives each worker draws of its own, every Python block of the README and of
docs/ runs, and the links between them lead somewhere."""

import ast
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text()
PY_BLOCKS = re.findall(r"```python\n(.*?)```", README, re.S)
DOCS = sorted((ROOT / "docs").glob("*.md"))
PAGES = [ROOT / "README.md", *DOCS]

# A block that needs command-line arguments says which, on the line right before its fence:
# <!-- argv: 0 -->
ARGV_MARK = re.compile(r"<!-- argv: ([^\n]*?) -->")
FENCED = re.compile(r"^(?:<!-- argv: ([^\n]*?) -->\n)?```python\n(.*?)^```", re.S | re.M)


def env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def without_docstring(source):
    tree = ast.parse(source)
    first = tree.body[0]
    assert isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant)
    return "\n".join(source.splitlines()[first.end_lineno:]).strip()


def python_blocks(page):
    text = page.read_text()
    for match in FENCED.finditer(text):
        line = text.count("\n", 0, match.start(2))
        argv = match.group(1).split() if match.group(1) else []
        yield pytest.param(match.group(2), argv, id=f"{page.relative_to(ROOT)}:{line}")


def test_quickstart_is_the_readme_study():
    quickstart = (ROOT / "examples" / "quickstart.py").read_text()
    assert without_docstring(quickstart) == PY_BLOCKS[0].strip()
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py")], env=env(),
                         capture_output=True, text=True, timeout=120, check=True).stdout
    params, value = out.strip().rsplit(" ", 1)
    assert set(ast.literal_eval(params)) == {"x", "n", "kind"}
    assert float(value) >= 1.0


@pytest.mark.parametrize("storage", ["SQLite3Storage", "JournalFileStorage"])
def test_parallel_recipe_gives_each_worker_its_own_draws(tmp_path, storage):
    recipe = next(b for b in PY_BLOCKS if "load_if_exists=True" in b)
    path = str(tmp_path / "study.file")
    script = recipe.replace('kavelin.SQLite3Storage("study.db")', f"kavelin.{storage}({path!r})")
    script = script.replace("optimize(objective, 100)", "optimize(objective, 4)")
    assert path in script and "optimize(objective, 4)" in script
    # Workers started alike, one after the other: all still in the sampler's start-up draws.
    for worker in range(3):
        subprocess.run([sys.executable, "-c", script, str(worker)], env=env(), cwd=tmp_path,
                       check=True, timeout=120)
    import kavelin

    trials = kavelin.load_study("shared", getattr(kavelin, storage)(path)).trials
    assert len(trials) == 12
    assert len({t.params["x"] for t in trials}) == 12


@pytest.mark.parametrize("source, argv", [b for page in PAGES for b in python_blocks(page)])
def test_every_python_block_runs_as_written(tmp_path, source, argv):
    # Each block alone, as a script in a fresh interpreter, in an empty working directory: a block
    # that needs a file makes it.
    script = tmp_path / "example.py"
    script.write_text(source)
    work = tmp_path / "work"
    work.mkdir()
    run = subprocess.run([sys.executable, str(script), *argv], env=env(), cwd=work,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_argv_marks_stand_right_before_a_python_block(page):
    text = page.read_text()
    marked = [m.group(1) for m in FENCED.finditer(text) if m.group(1) is not None]
    assert marked == ARGV_MARK.findall(text)


def anchors(page):
    headings = re.findall(r"^#+ (.*)$", re.sub(r"```.*?```", "", page.read_text(), flags=re.S),
                          re.M)
    return {re.sub(r"[^\w\- ]", "", h.lower()).replace(" ", "-") for h in headings}


def links(page):
    # [text](target), the text possibly spread over lines; web links are not followed.
    for target in re.findall(r"\]\(([^)\s]+)\)", page.read_text()):
        if not re.match(r"\w+://", target):
            yield target


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_links_between_pages_lead_to_a_file_and_heading(page):
    for target in links(page):
        path, _, anchor = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        assert linked.is_file(), target
        if anchor:
            assert anchor in anchors(linked), target


def dotted_names(page):
    # kavelin.a.b named in the text (not in a block, which runs anyway).
    text = re.sub(r"```.*?```", "", page.read_text(), flags=re.S)
    return {name for span in re.findall(r"`([^`]*)`", text)
            for name in re.findall(r"\bkavelin(?:\.\w+)+", span)}


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_names_the_text_gives_resolve_after_import_kavelin(page):
    names = sorted(dotted_names(page))
    # A fresh interpreter, so that no submodule another test imported makes a name resolve.
    code = ("import functools, sys, kavelin\n"
            "for name in sys.argv[1:]:\n"
            "    functools.reduce(getattr, name.split('.')[1:], kavelin)\n")
    run = subprocess.run([sys.executable, "-c", code, *names], env=env(), capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr


def test_readme_links_every_docs_page():
    linked = {(ROOT / target.partition("#")[0]).resolve() for target in links(ROOT / "README.md")}
    assert DOCS and set(DOCS) <= linked


def block_with(text):
    blocks = [b for b in PY_BLOCKS if text in b]
    assert len(blocks) == 1, f"one README block with {text!r}"
    return blocks[0]


def run_block(block, replace, **namespace):
    """Runs a README block in this process with `replace` made in it, returning its names."""
    code = block
    for old, new in replace.items():
        assert old in code
        code = code.replace(old, new)
    exec(compile(code, "README.md", "exec"), namespace)
    return namespace


def kinds_of_storage(tmp_path):
    """Each kind of storage by name, with a maker of handles: every call one more on the same store."""
    from dict_storage import DictStorage

    import kavelin

    obj = DictStorage()
    sqlite, journal = str(tmp_path / "study.db"), str(tmp_path / "study.log")
    memory = kavelin.InMemoryStorage()
    return {
        "InMemoryStorage": lambda: memory,
        "SQLite3Storage": lambda: kavelin.SQLite3Storage(sqlite),
        "JournalFileStorage": lambda: kavelin.JournalFileStorage(journal),
        "CachedStorage": lambda: kavelin.CachedStorage(obj),
        "ToNativeStorage": lambda: kavelin.ToNativeStorage(obj),
        "object": lambda: obj,
    }


def intermediate_values_offered_for():
    # The kinds the sentence before the block names.
    before = README[:README.index(block_with("def report("))]
    sentence = before[before.rindex("An objective writes them through"):]
    return set(re.findall(r"`(\w+Storage)`", sentence))


@pytest.mark.parametrize("kind", ["InMemoryStorage", "SQLite3Storage", "JournalFileStorage",
                                  "CachedStorage"])
def test_intermediate_values_are_written_as_shown_on_each_storage_it_is_offered_for(tmp_path, kind):
    import kavelin

    assert kind in intermediate_values_offered_for()
    make = kinds_of_storage(tmp_path)[kind]
    names = run_block(block_with("def report("),
                      {"kavelin.InMemoryStorage()": "storage"}, storage=make())
    steps = {0, 1, 2}
    assert [set(t.intermediate_values) for t in names["study"].trials] == [steps] * 5
    again = kavelin.load_study(names["study"].study_name, make())
    assert [t.intermediate_values for t in again.trials] == \
        [t.intermediate_values for t in names["study"].trials]


@pytest.mark.parametrize("kind", ["ToNativeStorage", "object"])
def test_over_an_object_not_cached_no_intermediate_value_is_read(tmp_path, kind):
    # What the README says of a storage written in Python given as it is or through ToNativeStorage.
    import kavelin

    assert kind not in intermediate_values_offered_for()
    kinds = kinds_of_storage(tmp_path)
    study = kavelin.create_study(storage=kinds[kind]())
    study.add_trial(kavelin.create_trial(value=1.0, intermediate_values={0: 2.0}))
    obj = kinds["object"]()
    assert [t.intermediate_values for t in obj.trials.values()] == [{0: 2.0}]
    assert study.trials[0].intermediate_values == {}
    assert kavelin.load_study(study.study_name, kinds[kind]()).trials[0].intermediate_values == {}
    report = run_block(block_with("def report("), {})["report"]
    trial = study.ask()
    with pytest.raises(AttributeError):  # neither the adapter nor this object has the methods
        report(trial, 0, 1.0)


@pytest.mark.parametrize("kind", ["InMemoryStorage", "SQLite3Storage", "JournalFileStorage",
                                  "CachedStorage", "ToNativeStorage", "object"])
def test_the_start_of_a_running_trial_is_known_as_shown_on_every_storage(tmp_path, kind):
    import kavelin

    names = run_block(block_with("def started("), {
        'kavelin.SQLite3Storage("study.db")': "storage",
        "study.optimize(objective, 2)": "study.optimize(objective, 0)",
    }, storage=kinds_of_storage(tmp_path)[kind]())
    study, objective, started = names["study"], names["objective"], names["started"]
    enqueued = study.ask()                # the block's enqueued trial; its worker killed inside
    objective(enqueued)
    fresh = study.ask()
    objective(fresh)
    left = study.ask()                    # its worker killed before the objective ran
    study.enqueue_trial({"x": 2.0})
    left_enqueued = study.ask()
    trials = {t.number: t for t in study.get_trials(states=[kavelin.TrialState.RUNNING])}
    assert all(started(trials[t.number]) is not None for t in (enqueued, fresh, left))
    # As the README says: the journal gives an enqueued trial the time of its start, the in-memory
    # and SQLite storages none (and this object keeps none).
    no_start = kind != "JournalFileStorage"
    for trial in (enqueued, left_enqueued):
        assert (trials[trial.number].datetime_start is None) == no_start
    assert (started(trials[left_enqueued.number]) is None) == no_start
