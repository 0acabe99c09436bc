"""Calls about one study on an SQLite file that holds several: each reads that study alone, and gives
what the list of all studies gives for it."""

import sqlite3
from contextlib import closing

import pytest

import kavelin
from kavelin import StudyDirection


def several_studies(path):
    """A file of studies with their own directions, attributes and categorical choices; the choices
    of "c" in "tool" live only in parameter documents written by another program."""
    storage = kavelin.SQLite3Storage(path)
    specs = [
        ("plain", ["minimize"], ["a", "b"]),
        ("tool", ["maximize", "minimize"], ["x", "y", "z"]),
        ("attrs", ["maximize"], [1, 2.5, None]),
        ("empty", ["minimize"], None),
    ]
    for name, directions, choices in specs:
        study = kavelin.create_study(study_name=name, storage=storage, directions=directions,
                                     sampler=kavelin.RandomSampler(seed=1))
        study.set_user_attr("owner", name)
        if choices is None:
            continue
        for _ in range(3):
            trial = study.ask()
            trial.suggest_categorical("c", choices)
            trial.suggest_float("f", 0.0, 1.0)
            study.tell(trial.number, [0.5] * len(directions))
    with closing(sqlite3.connect(path)) as con, con:
        (tool,) = con.execute("SELECT study_id FROM studies WHERE study_name = 'tool'").fetchone()
        # Labels kept in the documents only: the study's own label attributes are gone.
        con.execute("DELETE FROM study_system_attributes WHERE study_id = ?", (tool,))
    return [name for name, _, _ in specs]


def as_tuple(study):
    return (study.id, study.name, list(study.directions), study.user_attrs, study.system_attrs)


def test_a_study_read_alone_is_its_entry_in_the_list(tmp_path):
    path = str(tmp_path / "several.db")
    names = several_studies(path)
    storage = kavelin.SQLite3Storage(path)
    listed = {study.name: study for study in storage.get_studies()}
    assert sorted(listed) == sorted(names)
    for name in names:
        assert as_tuple(storage.get_study(listed[name].id)) == as_tuple(listed[name])
        study = kavelin.load_study(name, storage)
        assert study.directions == listed[name].directions
        assert study.user_attrs == listed[name].user_attrs == {"owner": name}
    # Rebuilt from the documents, study by study.
    tool = listed["tool"].system_attrs
    assert [tool[f"category_labels:c:{i}"] for i in range(3)] == ["s:x", "s:y", "s:z"]
    assert "category_labels:c:0" not in listed["empty"].system_attrs
    assert listed["tool"].directions == [StudyDirection.MAXIMIZE, StudyDirection.MINIMIZE]
    study = kavelin.load_study("tool", storage)
    assert study.trials[0].params["c"] in ["x", "y", "z"]


@pytest.mark.parametrize("damage", [
    "UPDATE study_directions SET direction = 'minimize' WHERE study_id = {id}",
    "UPDATE trial_params SET distribution_json = '{{\"name\":\"Nope\",\"attributes\":{{}}}}' "
    "WHERE trial_id IN (SELECT trial_id FROM trials WHERE study_id = {id})",
])
def test_a_damaged_study_leaves_the_others_readable(tmp_path, damage):
    path = str(tmp_path / "several.db")
    several_studies(path)
    with closing(sqlite3.connect(path)) as con, con:
        (damaged,) = con.execute("SELECT study_id FROM studies WHERE study_name = 'plain'").fetchone()
        con.execute(damage.format(id=damaged))
    storage = kavelin.SQLite3Storage(path)
    with pytest.raises(RuntimeError):
        storage.get_studies()
    with pytest.raises(RuntimeError):
        kavelin.load_study("plain", storage)
    # Each call below reads its own study only, so the damaged one does not stop it.
    study = kavelin.load_study("attrs", storage)
    study.set_user_attr("seen", "yes")
    assert study.user_attrs == {"owner": "attrs", "seen": "yes"}
    assert len(study.trials) == 3
    assert kavelin.load_study("attrs", kavelin.SQLite3Storage(path)).user_attrs["seen"] == "yes"
