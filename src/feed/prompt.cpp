#include "feed/prompt.hpp"

#include "feed/names.hpp"

namespace feed {

using namespace pyapi;

bool lacks_eos(Handle tokenizer, Handle prompt) {
    if (is_none(getattr(tokenizer, s_eos_token))) return false;
    Ref stripped = call_method(prompt, s_strip);
    return !truthy(call_method(stripped, s_endswith, getattr(tokenizer, s_eos_token)));
}

Ref append_eos(Handle tokenizer, Handle prompt) { return add(prompt, getattr(tokenizer, s_eos_token)); }

}  // namespace feed
