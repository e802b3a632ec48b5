// Placeholder until TwoTowerModel lands.
#include "frame/frame.hpp"

namespace tandrel {
namespace {
int setup(PyObject *) { return 0; }
}  // namespace
}  // namespace tandrel

ORVANE_MODULE(_native_state, "orvane.models.tandrel.CLtowers._native_state", tandrel::setup)
