"""The storage getters get_study_user_attr and get_study_system_attr keep nothing of the keys they
are asked for: the process-wide set of interned names does not grow with unknown keys, and keys
stored by another process, which this one never interned, are still found."""

import os
import subprocess
import sys

import _kavelin
import pytest

import kavelin
from kavelin import StudyDirection

from dict_storage import DictStorage
from python_sampler import FixedSampler

MIN = StudyDirection.MINIMIZE


def method_set_over_adapter(ds):
    """The storage method set over the ToNativeStorage that create_study makes for `ds`."""

    class Grab(FixedSampler):
        def before_trial(self, ctx, view):
            self.view = view

    grab = Grab()
    kavelin.create_study(study_name="grab", storage=ds, sampler=grab).ask()
    return grab.view


# Each makes (the storage, a function that stores an attribute as another client would: without
# interning its name in this process).
def sqlite(tmp_path):
    path = str(tmp_path / "s.db")
    return kavelin.SQLite3Storage(path), lambda study_id, kind, key, value: _elsewhere(
        f"kavelin.SQLite3Storage({path!r})", study_id, kind, key, value
    )


def journal(tmp_path):
    path = str(tmp_path / "s.log")
    return kavelin.JournalFileStorage(path), lambda study_id, kind, key, value: _elsewhere(
        f"kavelin.JournalFileStorage({path!r})", study_id, kind, key, value
    )


def _elsewhere(opener, study_id, kind, key, value):
    script = (
        f"import kavelin; s = {opener}; s.set_study_{kind}_attrs({study_id}, {{{key!r}: {value!r}}})"
    )
    subprocess.run([sys.executable, "-c", script], check=True, env=dict(os.environ))


def memory(tmp_path):
    return kavelin.InMemoryStorage(), None


def cached_python(tmp_path):
    ds = DictStorage()

    def store(study_id, kind, key, value):
        getattr(ds.studies[study_id], f"{kind}_attrs")[key] = value

    return kavelin.CachedStorage(ds), store


def to_native(tmp_path):
    ds = DictStorage()

    def store(study_id, kind, key, value):
        getattr(ds.studies[study_id], f"{kind}_attrs")[key] = value

    return ds, store


STORAGES = {
    "memory": memory,
    "sqlite": sqlite,
    "journal": journal,
    "CachedStorage": cached_python,
    "ToNativeStorage": to_native,
}


@pytest.mark.parametrize("kind", ["user", "system"])
@pytest.mark.parametrize("make", STORAGES.values(), ids=STORAGES.keys())
def test_looking_a_study_attribute_up_keeps_no_key(tmp_path, make, kind):
    storage, store_elsewhere = make(tmp_path)
    if isinstance(storage, DictStorage):
        ds = storage
        storage = method_set_over_adapter(ds)
        ds.delete_study(0)  # the study the helper made
    study_id = storage.create_new_study("s", [MIN]).id
    getattr(storage, f"set_study_{kind}_attrs")(study_id, {"known": "v"})
    get = getattr(storage, f"get_study_{kind}_attr")
    # Names of this test only: a name another test interned would hide the fault.
    padding = f"{make.__name__}-{kind}-".ljust(200, "k")

    def look_up(start, count):
        for i in range(start, start + count):
            with pytest.raises(KeyError, match="Attribute not found"):
                get(study_id, f"{i:06d}{padding}")

    look_up(0, 10)  # whatever the first lookup interns for itself
    before = _kavelin._interned_count()
    look_up(10, 2000)
    assert _kavelin._interned_count() - before == 0
    assert get(study_id, "known") == "v"

    if store_elsewhere is not None:
        # A name stored by another client, never seen by this process, is still found.
        name = f"elsewhere-{make.__name__}-{kind}"
        store_elsewhere(study_id, kind, name, "w")
        assert get(study_id, name) == "w"
