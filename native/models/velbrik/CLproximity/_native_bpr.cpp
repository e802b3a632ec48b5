// Placeholder until the module's function lands.
#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/state.hpp"

namespace velbrik {
namespace {
int setup(PyObject *) { return bind_shared_types(); }
}  // namespace
}  // namespace velbrik

ORVANE_MODULE(_native_bpr, "orvane.models.velbrik.CLproximity._native_bpr", velbrik::setup)
