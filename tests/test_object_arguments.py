"""An object that has not the methods of its role (a number as the storage, a text as the trial
queue) is refused up front, wherever a study is built, with a TypeError that says what the argument
takes; nothing is stored. A mistake of the caller's is no internal error of a storage."""

import re

import pytest

import kavelin

from test_class_arguments import ENTRY_POINTS, check_nothing_stored, stored_study

STORAGE_ADVICE = ("use a storage such as kavelin.InMemoryStorage(), kavelin.SQLite3Storage(path) "
                  "or kavelin.JournalFileStorage(path)")
QUEUE_ADVICE = ("use a trial queue such as kavelin.InMemoryTrialQueue(), "
                "kavelin.SQLite3TrialQueue(path, namespace) or kavelin.DirectoryTrialQueue(path)")


class OnlyDequeues:
    def dequeue(self):
        return None


class NotCallable:
    get_studies = 1
    enqueue = dequeue = None


# (the object, the role it is given for, the method named as missing, the advice)
OBJECTS = [
    (42, "storage", "get_studies", STORAGE_ADVICE),
    (object(), "storage", "get_studies", STORAGE_ADVICE),
    (NotCallable(), "storage", "get_studies", STORAGE_ADVICE),
    ("q", "trial queue", "enqueue", QUEUE_ADVICE),
    (42, "trial queue", "enqueue", QUEUE_ADVICE),
    (OnlyDequeues(), "trial queue", "enqueue", QUEUE_ADVICE),
    (NotCallable(), "trial queue", "enqueue", QUEUE_ADVICE),
]
CASES = [
    pytest.param(place, role, obj, method, advice, id=f"{label}-{type(obj).__name__}")
    for label, role, place in ENTRY_POINTS
    for obj, obj_role, method, advice in OBJECTS
    if role == obj_role
]


@pytest.mark.parametrize("place, role, obj, method, advice", CASES)
def test_an_object_without_the_methods_of_its_role_is_refused_before_anything_is_stored(
    tmp_path, monkeypatch, place, role, obj, method, advice
):
    monkeypatch.chdir(tmp_path)
    path, storage, study = stored_study(tmp_path)
    message = (f"A {role} object is expected: a '{type(obj).__name__}' has no method {method} "
               f"({advice})")
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        place(storage, obj)
    check_nothing_stored(tmp_path, path, study)


def test_a_text_given_as_the_storage_still_names_the_storage_class(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match=re.escape("pass kavelin.SQLite3Storage(path)")):
        kavelin.create_study(storage="study.db")




@pytest.mark.parametrize("obj", [42, object(), NotCallable()], ids=["int", "object", "NotCallable"])
def test_to_native_storage_over_an_object_without_the_storage_methods_is_a_type_error(obj):
    # It reads the object's studies at once, as a study given the object does.
    message = (f"A storage object is expected: a '{type(obj).__name__}' has no method get_studies "
               f"({STORAGE_ADVICE})")
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        kavelin.ToNativeStorage(obj)
