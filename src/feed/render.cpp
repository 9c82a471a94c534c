/*
 * Forwards to the applier's `apply_chat_template` with `tokenize=False`, so the result is the
 * rendered text instead of token ids.
 */
#include "feed/render.hpp"

#include "feed/names.hpp"

namespace feed {

using namespace pyapi;

Ref render_chat(Handle applier, Handle messages, Handle add_generation_prompt) {
    return call_method(applier, s_apply_chat_template, messages, kw(s_tokenize, Py_False),
                       kw(s_add_generation_prompt, add_generation_prompt));
}

Ref render_chat_without_thinking(Handle applier, Handle messages, Handle add_generation_prompt) {
    return call_method(applier, s_apply_chat_template, messages, kw(s_tokenize, Py_False),
                       kw(s_add_generation_prompt, add_generation_prompt), kw(s_enable_thinking, Py_False));
}

// For a list this builds a new one and leaves the original alone; an empty or one-message chat
// gives an empty list.
Ref without_last(Handle messages) { return getitem(messages, slice(Py_None, integer(-1))); }

}  // namespace feed
