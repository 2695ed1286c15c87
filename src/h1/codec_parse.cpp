// H1Codec: request and response head parsing.
#include "src/h1/codec.h"

namespace corvale::h1_py {

PyMethodDef kCodecParseMethods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace corvale::h1_py
