// What a batch is built with: the options of the one collate step, read from
// the object it builds for (python/orvane_sdk/fast/train/collate/options.py).
#pragma once

#include "pyapi/ops.hpp"

namespace feed {

struct CollateOptions {
    // In the order of the choices' names (MASKINGS, TOKEN_SOURCES, LAYOUTS of collate/options.py).
    enum class Masking { first_template, every_turn, last_turn };
    enum class Tokens { call, fast, cache };
    enum class Layout { padded, padding_free };

    Masking masking = Masking::first_template;
    Tokens tokens = Tokens::fast;
    Layout layout = Layout::padded;
    pyapi::Ref markers;   // the chat template's turn markers, with a turn masking
    pyapi::Ref cache;     // the shared token cache, with the cache token source
    pyapi::Ref pictures;  // a batch with pictures' part of the layout without padding, or None

    // `collator.collate_options` read once, before the batch is: reading it may
    // run Python code. Absent, the defaults; its choices are read by `choice_codes`
    // (feed/python_calls.hpp), which raises ValueError for an unknown one.
    static CollateOptions of(pyapi::Handle collator);

    bool by_turns() const { return masking != Masking::first_template; }
};

}  // namespace feed
