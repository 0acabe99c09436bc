"""kavelin: hyperparameter optimisation with a native engine.

Everything the extension module ``_kavelin`` exports is available here under the same name.
"""

import abc as _abc

import _kavelin

from _kavelin import *  # noqa: F401,F403  (the names of _kavelin.__all__)
from kavelin import exceptions, importance  # importance only re-exports two names of _kavelin

__all__ = list(_kavelin.__all__) + ["exceptions", "importance", "Storage", "PyObjectStorage"]


class Storage(_abc.ABC):
    """The storages implemented by kavelin itself.

    ``isinstance(obj, kavelin.Storage)`` holds for objects of kavelin's own storage classes:
    InMemoryStorage, CachedStorage, JournalFileStorage and SQLite3Storage. Studies take any of them
    as they are. The methods of kavelin's samplers (``before_trial``, ``sample_independent`` and the
    rest) take any of them except SQLite3Storage, and a storage written in Python wrapped in
    ``kavelin.ToNativeStorage`` (a ``kavelin.PyObjectStorage``).
    """


class PyObjectStorage(_abc.ABC):
    """A storage written in Python.

    Such a storage offers the storage method set (``get_studies``, ``get_trials`` and the rest) as plain
    Python methods. Deriving from this class documents that intent; kavelin calls the methods by
    name and wraps the object in ``kavelin.ToNativeStorage`` where a native storage is needed.
    """


for _name in ("InMemoryStorage", "CachedStorage", "JournalFileStorage", "SQLite3Storage"):
    _cls = getattr(_kavelin, _name, None)
    if _cls is not None:
        Storage.register(_cls)

_cls = getattr(_kavelin, "ToNativeStorage", None)
if _cls is not None:
    PyObjectStorage.register(_cls)

del _name, _cls
