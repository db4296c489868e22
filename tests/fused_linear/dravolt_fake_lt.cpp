// Test build of dravolt: the same operation and binding, with the runner and the device calls on
// the recording fake, plus access to the fake from Python. Not a deliverable.
#include "fake_lt.h"
#include "fake_module_device.h"
#define TARNVIK_LT_BACKEND ::fake_lt::Backend
#define TARNVIK_MODULE_DEVICE ::fake_lt::ModuleDevice
#include "dravolt_op.h"
#include "fake_module_hooks.h"

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  tarnvik::define_dravolt(m);
  tarnvik::define_fake_hooks(m);
}
