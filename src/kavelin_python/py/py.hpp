// The binding layer over the CPython API, in one include. See README.md in this directory.
#pragma once

#include "kavelin_python/py/borrow.hpp"
#include "kavelin_python/py/convert.hpp"
#include "kavelin_python/py/error.hpp"
#include "kavelin_python/py/gil.hpp"
#include "kavelin_python/py/once.hpp"
#include "kavelin_python/py/ref.hpp"
#include "kavelin_python/py/result.hpp"
#include "kavelin_python/py/signature.hpp"
#include "kavelin_python/py/text.hpp"
#include "kavelin_python/py/type.hpp"
