"""One distribution kind per parameter in a study, choice indices from samplers, and trial queues
shared by several studies."""

import pytest

import kavelin
from kavelin import Distribution
from python_sampler import FixedSampler


@pytest.fixture(params=["memory", "sqlite", "journal"])
def storage(request, tmp_path):
    if request.param == "memory":
        return kavelin.InMemoryStorage()
    if request.param == "sqlite":
        return kavelin.SQLite3Storage(str(tmp_path / "db.sqlite3"))
    return kavelin.JournalFileStorage(str(tmp_path / "journal.log"))


def finished(params, distributions):
    return kavelin.create_trial(value=1.0, params=params, distributions=distributions)


FLOAT = Distribution.float(0.0, 10.0)

# (distribution the study holds x under, distribution of the added trial, value of x in it)
CLASHES = [
    (FLOAT, Distribution.int(0, 10), 3),
    (FLOAT, Distribution.float(1.0, 10.0, log=True), 3.0),
    (FLOAT, Distribution.categorical(["a", "b"]), "b"),
    (Distribution.int(0, 10), FLOAT, 3.0),
    (Distribution.categorical(["a", "b", "c"]), Distribution.categorical(["a", "b"]), "a"),
]


@pytest.mark.parametrize("held, added, value", CLASHES)
def test_add_trial_refuses_another_kind_and_stores_nothing(storage, held, added, value):
    study = kavelin.create_study(storage=storage)
    held_value = 1 if held.to_dict()["type"] == "IntDistribution" else 1.0
    if held.to_dict()["type"] == "CategoricalDistribution":
        held_value = "a"
    study.add_trial(finished({"x": held_value}, {"x": held}))
    # add_trial maps the clash as every storage write does.
    with pytest.raises(ValueError, match="^Incompatible distribution for the parameter"):
        study.add_trial(finished({"x": value, "y": 0.5}, {"x": added, "y": FLOAT}))
    assert len(study.trials) == 1
    assert "y" not in study.trials[0].params


def hold_by_adding(study, trial):
    study.add_trial(finished({"x": 3}, {"x": Distribution.int(0, 10)}))


def hold_by_suggesting(study, trial):
    trial.suggest_float("x", 0.0, 1.0)


# (how the study comes to hold x, the clashing suggestion, its phrase, the two debug texts, a
# suggestion that still works)
SUGGEST_CLASHES = [
    (
        hold_by_adding,
        lambda t: t.suggest_float("x", 0.0, 1.0),
        "Failed to suggest float: ",
        "Int { low: 0, high: 10, step: 1, log: false }",
        "Float { low: 0.0, high: 1.0, step: None, log: false }",
        lambda t: t.suggest_int("x", 0, 5),
    ),
    (
        hold_by_suggesting,
        lambda t: t.suggest_int("x", 1, 5),
        "Failed to suggest int: ",
        "Float { low: 0.0, high: 1.0, step: None, log: false }",
        "Int { low: 1, high: 5, step: 1, log: false }",
        lambda t: t.suggest_float("x", 0.0, 0.5, step=0.25),
    ),
]


@pytest.mark.parametrize("hold, clash, phrase, held, asked, still_fine", SUGGEST_CLASHES)
def test_clashing_suggest_names_the_parameter_and_both_distributions(
    storage, hold, clash, phrase, held, asked, still_fine
):
    study = kavelin.create_study(storage=storage)
    trial = study.ask()
    hold(study, trial)
    with pytest.raises(RuntimeError) as excinfo:
        clash(trial)
    text = str(excinfo.value)
    assert text.startswith(phrase + "IncompatibleDistribution: ")
    assert "'x'" in text and held in text and asked in text
    still_fine(trial)


def test_categorical_refused_over_a_number_leaves_no_labels(storage):
    study = kavelin.create_study(storage=storage)
    trial = study.ask()
    trial.suggest_float("x", 0.0, 1.0)
    with pytest.raises(RuntimeError, match="IncompatibleDistribution"):
        trial.suggest_categorical("x", ["a", "b"])
    assert not any(k.startswith("category_labels:") for k in storage.get_study(study._study_id).system_attrs)


@pytest.mark.parametrize("index, text", [(5, "5"), (3, "3"), (2.5, "2.5"), (-1, "-1"), (0.5, "0.5")])
def test_sampler_index_that_names_no_choice_is_refused_with_its_text(index, text):
    study = kavelin.create_study(sampler=FixedSampler(index))
    trial = study.ask()
    with pytest.raises(RuntimeError) as excinfo:
        trial.suggest_categorical("opt", ["sgd", "adam", "rmsprop"])
    message = str(excinfo.value)
    assert message.startswith("Failed to suggest categorical: Unexpected: ")
    assert "'opt'" in message and "index " + text + "," in message and "3 choices" in message
    assert study.trials[0].params == {}


def test_sampler_whole_index_is_accepted():
    study = kavelin.create_study(sampler=FixedSampler(2.0))
    trial = study.ask()
    assert trial.suggest_categorical("opt", ["sgd", "adam", "rmsprop"]) == "rmsprop"


@pytest.fixture(params=["memory", "sqlite", "directory"])
def queue_factory(request, tmp_path):
    if request.param == "memory":
        shared = kavelin.InMemoryTrialQueue()
        return lambda: shared
    if request.param == "sqlite":
        return lambda: kavelin.SQLite3TrialQueue(str(tmp_path / "q.db"), "ns")
    return lambda: kavelin.DirectoryTrialQueue(str(tmp_path / "queue"))


def test_studies_sharing_a_queue_each_resume_their_own(queue_factory):
    storage = kavelin.InMemoryStorage()
    a = kavelin.create_study(study_name="a", storage=storage, trial_queue=queue_factory())
    b = kavelin.create_study(study_name="b", storage=storage, trial_queue=queue_factory())
    a.enqueue_trial({"x": 1.0})
    b.enqueue_trial({"x": 2.0})
    a.enqueue_trial({"x": 3.0})

    # b passes over a's first trial and leaves it queued.
    tb = b.ask()
    assert tb.suggest_float("x", 0.0, 5.0) == 2.0
    b.tell(tb.number, 0.0)
    tb = b.ask()  # nothing of b's is left: a new trial
    assert tb.number == 1
    b.tell(tb.number, 0.0)

    got = []
    for _ in range(2):
        ta = a.ask()
        got.append(ta.suggest_float("x", 0.0, 5.0))
        a.tell(ta.number, 0.0)
    assert got == [1.0, 3.0]
    assert [t.state for t in a.trials] == [kavelin.TrialState.COMPLETE] * 2
