// The frame every extension module is built on: initialisation, argument
// binding and buffer acceptance, diagnostics and the failure record, limit
// checks.
#pragma once

#include "frame/args.hpp"
#include "frame/buffer.hpp"
#include "frame/diag.hpp"
#include "frame/failure.hpp"
#include "frame/limits.hpp"
#include "frame/module.hpp"
#include "frame/scratch.hpp"
#include "frame/types.hpp"
