"""A study deleted through another handle while a caller still holds it: whatever storage the caller
uses, and whatever adapter stands between it and the store, the caller is told that the study is gone
(KeyError "Study not found"), never that the storage failed."""

import datetime
import gc
import weakref

import pytest

import kavelin
from dict_storage import DictStorage


def journal(tmp_path):
    path = str(tmp_path / "journal.log")
    return lambda: kavelin.JournalFileStorage(path)


def sqlite(tmp_path):
    path = str(tmp_path / "db.sqlite3")
    return lambda: kavelin.SQLite3Storage(path)


def shared_dict_storage(tmp_path):
    ds = DictStorage()
    return lambda: ds


def shared_in_memory(tmp_path):
    storage = kavelin.InMemoryStorage()
    return lambda: storage


# (the store, opened anew for each handle; how the caller reaches it)
STORES = {
    "in-memory": (shared_in_memory, lambda s: s),
    "journal": (journal, lambda s: s),
    "sqlite": (sqlite, lambda s: s),
    "journal behind CachedStorage": (journal, kavelin.CachedStorage),
    "sqlite behind CachedStorage": (sqlite, kavelin.CachedStorage),
    "journal through ToNativeStorage": (journal, kavelin.ToNativeStorage),
    "sqlite through ToNativeStorage": (sqlite, kavelin.ToNativeStorage),
    "Python storage behind CachedStorage": (shared_dict_storage, kavelin.CachedStorage),
    "Python storage through ToNativeStorage": (shared_dict_storage, kavelin.ToNativeStorage),
}


@pytest.mark.parametrize("store", STORES.values(), ids=STORES.keys())
def test_asking_in_a_study_deleted_by_another_handle_reports_the_study_gone(tmp_path, store):
    opener, reach = store
    store_of = opener(tmp_path)
    study = kavelin.create_study(
        storage=reach(store_of()), study_name="s", load_if_exists=True,
        sampler=kavelin.RandomSampler(),
    )
    study.ask()
    other = store_of()
    [held] = other.get_studies()
    other.delete_study(held.id)

    with pytest.raises(KeyError) as excinfo:
        study.ask()
    assert excinfo.value.args == ("Study not found",)

    # The name is free again; the new study is another one.
    again = kavelin.create_study(storage=reach(store_of()), study_name="s", load_if_exists=True)
    assert again.ask().number == 0


@pytest.mark.parametrize("wrap", [kavelin.ToNativeStorage, kavelin.CachedStorage],
                         ids=["ToNativeStorage", "CachedStorage"])
def test_a_name_deleted_through_the_object_is_taken_again_through_an_adapter(wrap):
    ds = DictStorage()
    adapter = wrap(ds)
    first = kavelin.create_study(study_name="cp", storage=adapter)
    first.tell(first.ask().number, 1.0)
    ds.delete_study(first._study_id)  # through the object, behind the adapter's back
    again = kavelin.create_study(study_name="cp", storage=adapter)
    again.tell(again.ask().number, 2.0)
    assert [s.name for s in ds.studies.values()] == ["cp"]
    assert [t.value for t in again.trials] == [2.0]
    assert [t.value for t in kavelin.load_study(study_name="cp", storage=adapter).trials] == [2.0]


class Stamp(datetime.datetime):
    """A start stamp that can be watched (a subclass takes weak references)."""


class StampedStorage(DictStorage):
    """Each trial's start stamp is watched; creating the trial numbered `refuse_at` fails."""

    refuse_at = 1

    def __init__(self):
        super().__init__()
        self.stamps = []

    def create_new_trial(self, study_id, template=None):
        if len(self.trials_of(study_id)) == self.refuse_at:
            raise RuntimeError("the store is full")
        trial = super().create_new_trial(study_id, template)
        trial.datetime_start = Stamp(2024, 1, 2, 3, 4, 5)
        self.stamps.append(weakref.ref(trial.datetime_start))
        return trial


def test_a_study_the_adapter_deletes_leaves_none_of_its_trials_stamps_held():
    source = kavelin.InMemoryStorage()
    study = kavelin.create_study(study_name="src", storage=source)
    for _ in range(3):
        trial = study.ask()
        study.tell(trial.number, 1.0)
    ds = StampedStorage()
    target = kavelin.ToNativeStorage(ds)
    for _ in range(5):  # each copy stops at its second trial and deletes the study again
        with pytest.raises(Exception, match="the store is full"):
            kavelin.copy_study(from_study_name="src", from_storage=source, to_storage=target)
        assert ds.studies == {}
    gc.collect()
    assert len(ds.stamps) == 5
    assert [ref for ref in ds.stamps if ref() is not None] == []
