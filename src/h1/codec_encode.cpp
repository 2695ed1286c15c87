// H1Codec: request and response head encoding and body framing.
#include "src/h1/codec.h"

namespace corvale::h1_py {

PyMethodDef kCodecEncodeMethods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace corvale::h1_py
