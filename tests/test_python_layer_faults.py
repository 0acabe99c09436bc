"""Faults of the Python layer found from outside: memory kept by lookups, copies, conversions."""

import os

import pytest

import kavelin


def _rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _stored_trial_study(tmp_path, storage_kind):
    if storage_kind == "sqlite":
        storage = kavelin.SQLite3Storage(str(tmp_path / "s.db"))
    else:
        storage = kavelin.InMemoryStorage()
    study = kavelin.create_study(storage=storage, sampler=kavelin.RandomSampler(seed=0))
    study.set_user_attr("known", "v")
    trial = study.ask()
    trial.set_user_attr("known", "v")
    study.tell(trial.number, 1.0)
    return study


# Each path looks an attribute key up; none may keep the key.
_LOOKUP_PATHS = {
    "view get": lambda study, key: study.trials[0].user_attrs.get(key),
    "view subscript": lambda study, key: key in study.trials[0].user_attrs
    or study.trials[0].user_attrs[key],
    "view contains": lambda study, key: key in study.trials[0].system_attrs,
    "owned view get": lambda study, key: kavelin.create_trial(value=0.0).user_attrs.get(key),
    "trial get_user_attr": lambda study, key: study.trials[0].get_user_attr(key),
    "owned trial get_user_attr": lambda study, key: kavelin.create_trial(value=0.0).get_user_attr(key),
    "study get_user_attr": lambda study, key: study.get_user_attr(key),
}


@pytest.mark.parametrize("storage_kind", ["memory", "sqlite"])
@pytest.mark.parametrize("path", sorted(_LOOKUP_PATHS))
def test_unknown_attribute_keys_are_not_kept(tmp_path, storage_kind, path):
    study = _stored_trial_study(tmp_path, storage_kind)
    lookup = _LOOKUP_PATHS[path]
    # Keys of this test only: a key another test interned would hide the fault.
    padding = f"{path}-{storage_kind}-".ljust(1000, "k")

    def run(start, count):
        for i in range(start, start + count):
            try:
                lookup(study, f"{i:09d}{padding}")
            except KeyError:
                pass

    run(0, 1000)  # warm the allocator up
    before = _rss_bytes()
    run(1000, 20000)
    grown = _rss_bytes() - before
    # 20,000 kept keys of 1,000 bytes would be about 20 MiB.
    assert grown < 4 * 1024 * 1024, f"{path}: {grown / 2**20:.1f} MiB kept"
    # Known keys are still found on every path.
    assert study.get_user_attr("known") == "v"
    assert study.trials[0].user_attrs["known"] == "v"
    assert study.trials[0].get_user_attr("known") == "v"
