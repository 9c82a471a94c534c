/*
 * Compares the token with the end of the stripped prompt, so a newline after the token does not
 * make it count as missing.
 */
#include "feed/prompt.hpp"

#include "feed/names.hpp"

namespace feed {

using namespace pyapi;

Ref missing_eos(Handle tokenizer, Handle prompt) {
    Ref eos_token = getattr(tokenizer, s_eos_token);
    if (is_none(eos_token)) return {};
    Ref stripped = call_method(prompt, s_strip);
    if (truthy(call_method(stripped, s_endswith, eos_token))) return {};
    return eos_token;
}

}  // namespace feed
