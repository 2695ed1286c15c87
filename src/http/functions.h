// The module functions http_date() and uri_parts(url).
#pragma once

#include "src/py/python.h"

namespace corvale::http_py {

extern PyMethodDef kHttpDateDef;
extern PyMethodDef kUriPartsDef;

}  // namespace corvale::http_py
