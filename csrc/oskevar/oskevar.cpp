// Extension module oskevar: the linear layer with bias and residual on cuBLASLt. No GPU code of
// its own.
#include "oskevar_op.h"

PYBIND11_MODULE(oskevar, m) { tarnvik::define_oskevar(m); }
