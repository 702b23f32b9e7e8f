// signature_file_fuzz.cpp -- fuzz target: the reader of "Update.inf.sig" fed with arbitrary bytes.
// What it accepts must write back to text that reads as the same signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/update_signature.h"
#include "platform/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    kestrun::TUpdateSignature sig;
    try {
        sig = kestrun::ReadSignatureFile(text);
    } catch (const kestrun::Error&) {
        return 0;
    }
    const kestrun::TUpdateSignature again = kestrun::ReadSignatureFile(kestrun::WriteSignatureFile(sig));
    if (again.sequence != sig.sequence || again.digest != sig.digest || again.keyId != sig.keyId ||
        again.signature != sig.signature)
        std::abort();
    return 0;
}
