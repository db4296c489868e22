// Extension module dravolt: the MLP block on cuBLASLt. No GPU code of its own.
#include "dravolt_op.h"

PYBIND11_MODULE(dravolt, m) { tarnvik::define_dravolt(m); }
