"""Parameter importance: which parameters of a study matter most."""

import _kavelin

__all__ = []

for _name in ("PedAnovaImportanceEvaluator", "get_param_importances"):
    if hasattr(_kavelin, _name):
        globals()[_name] = getattr(_kavelin, _name)
        __all__.append(_name)

del _name
