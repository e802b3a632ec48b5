// The frame every extension module is built on: initialisation, argument
// binding and buffer acceptance, diagnostics.
#pragma once

#include "frame/args.hpp"
#include "frame/diag.hpp"
#include "frame/module.hpp"
#include "frame/types.hpp"
