# Types of the extension module libkorvane.
#
# Its five functions are objects of the module's own function type, not
# Python functions, so each is declared as an object whose __call__ has its
# signature. Every parameter may be given by position or keyword; arrays are
# float64 numpy.ndarray of any strides (or None, which the body then rejects).
from types import ModuleType
from typing import Any, SupportsFloat, SupportsIndex, SupportsInt, TypedDict, type_check_only

import numpy
import numpy.typing

np: ModuleType  # numpy
signal: ModuleType  # scipy.signal
DTYPE: type[numpy.float64]
__test__: dict[str, Any]

_Float = SupportsFloat | SupportsIndex
_Int = SupportsInt
_Array = numpy.typing.NDArray[numpy.float64]

# The Result record (detect_signal's return value).
@type_check_only
class SilenceState(TypedDict):
    max_signal: float
    silence_threshold: float
    silence: bool

@type_check_only
class AboveDbThresholdStats(TypedDict):
    total_count: int
    db_threshold: float
    above_db_val_count: int
    above_db_val_percentage: float

@type_check_only
class SpatialCoefficientOfVariation(TypedDict):
    cv_threshold: float
    cv: float
    cv_percentage: float

@type_check_only
class MedianFluctuationStrength(TypedDict):
    abs_fs_count: list[float]
    abs_fs_ratio: list[float]

@type_check_only
class Result(TypedDict):
    silence_state: SilenceState
    # None in the silent form
    above_db_threshold_stats: AboveDbThresholdStats | None
    spatial_coefficient_of_variation: SpatialCoefficientOfVariation | None
    median_fluctuation_strength: MedianFluctuationStrength | None
    noise: bool

@type_check_only
class _Function:
    __name__: str
    __qualname__: str
    __module__: str
    # Introspection only: a call always uses the built-in defaults.
    __defaults__: tuple[Any, ...] | None

@type_check_only
class _SilenceDetection(_Function):
    def __call__(
        self, audio_signal: _Array | None, threshold: _Float = 0.003
    ) -> tuple[float, bool]: ...

@type_check_only
class _AboveDbThresholdStats(_Function):
    def __call__(
        self, matrix: _Array | None, threshold: _Float = -70.0
    ) -> tuple[int, float, int, float]: ...

@type_check_only
class _SpatialCoefficientOfVariation(_Function):
    def __call__(
        self,
        matrix: _Array | None,
        threshold: _Float = 70.0,
        grid_shape: tuple[Any, ...] | None = None,
        debug: object = False,
    ) -> tuple[float, float]: ...

@type_check_only
class _MedianFluctuationStrength(_Function):
    def __call__(self, matrix: _Array | None) -> tuple[_Array, _Array]: ...

@type_check_only
class _DetectSignal(_Function):
    def __call__(
        self,
        audio_signal: _Array | None,
        audio_samplerate: _Int,
        silence_threshold: _Float = 0.003,
        db_threshold: _Float = -70.0,
        cv_threshold: _Float = -70.0,
        window: tuple[Any, ...] | None = ("tukey", 0.25),
        nperseg: _Int = 256,
        noverlap: _Int = 32,
        nfft: _Int = 256,
        debug: object = False,
    ) -> Result: ...

__silence_detection: _SilenceDetection
__above_db_threshold_stats: _AboveDbThresholdStats
__spatial_coefficient_of_variation: _SpatialCoefficientOfVariation
__median_fluctuation_strength2: _MedianFluctuationStrength
detect_signal: _DetectSignal
