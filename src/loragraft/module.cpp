// `loragraft`: a LoRA-capable Phi-3-vision model class for the vLLM engine and
// the function that registers it there, with the engine's own multimodal
// processor. Loading the module registers nothing.
#include "pyapi/module.hpp"
#include "pyapi/classes.hpp"

namespace loragraft {

using namespace pyapi;

namespace {

const Name s_SupportsLoRA{"SupportsLoRA"};
const Name s__BasePhi3V{"_BasePhi3V"};
const Name s_Phi3VMultiModalProcessor{"Phi3VMultiModalProcessor"};
const Name s_Phi3VProcessingInfo{"Phi3VProcessingInfo"};
const Name s_Phi3VDummyInputsBuilder{"Phi3VDummyInputsBuilder"};
const Name s_MULTIMODAL_REGISTRY{"MULTIMODAL_REGISTRY"};
const Name s_ModelRegistry{"ModelRegistry"};
const Name s_MultiModelKeys{"MultiModelKeys"};
const Name s_Phi3VForCausalLMLora{"Phi3VForCausalLMLora"};
const Name s_print{"print"};
const Name s_from_string_field{"from_string_field"};
const Name s_language_model{"language_model"};
const Name s_connector{"connector"};
const Name s_tower_model{"tower_model"};
const Name s_register_model{"register_model"};
const Name s_register_processor{"register_processor"};
const Name s_info{"info"};
const Name s_dummy_inputs{"dummy_inputs"};
// Where the engine's Phi-3-vision keeps its parts: the language model, and the
// projection and the CLIP tower of its image embedding.
const Name s_language_model_prefix{"language_model"};
const Name s_projection_prefix{"vision_embed_tokens.img_projection"};
const Name s_tower_prefix{"vision_embed_tokens.img_processor"};
// The engine's architecture name: the class takes the place of the engine's own.
const Name s_architecture{"Phi3VForCausalLM"};
// The engine imports the class by the module's path inside the package.
const Name s_class_path{"orvane_sdk.fast.models.phiV3_5.loragraft:Phi3VForCausalLMLora"};
const Name s_registering{"registering loragraft"};

// The engine keeps LoRA off the connector and the tower, so it wraps only the
// language model.
Ref get_mm_mapping_body(const Args& args) {
    return call_method(args.lookup(s_MultiModelKeys), s_from_string_field,
                       kw(s_language_model, s_language_model_prefix), kw(s_connector, s_projection_prefix),
                       kw(s_tower_model, s_tower_prefix));
}

constexpr Params get_mm_mapping_params{"self"};

const FunctionSpec get_mm_mapping{"get_mm_mapping", get_mm_mapping_params, get_mm_mapping_body, "MultiModelKeys",
                                  "Get the module prefix in multimodal models"};

// Captured: the built-in print as found at load. Names are looked up in the
// order a Python body evaluates them.
Ref register_loragraft_body(const Args& args) {
    call(args.captured(0), s_registering);
    call_method(args.lookup(s_ModelRegistry), s_register_model, s_architecture, s_class_path);
    Ref register_processor = getattr(args.lookup(s_MULTIMODAL_REGISTRY), s_register_processor);
    Ref processor = args.lookup(s_Phi3VMultiModalProcessor);
    Ref info = args.lookup(s_Phi3VProcessingInfo);
    Ref dummy_inputs = args.lookup(s_Phi3VDummyInputsBuilder);
    Ref attach = call(register_processor, processor, kw(s_info, info), kw(s_dummy_inputs, dummy_inputs));
    call(attach, args.lookup(s_Phi3VForCausalLMLora));
    return none();
}

constexpr Params<0> register_loragraft_params{};

const FunctionSpec register_loragraft{"register_loragraft", register_loragraft_params, register_loragraft_body};

void load(const Module& module) {
    module.import_from("vllm.model_executor.models.interfaces", "SupportsLoRA");
    module.import_from("vllm.model_executor.models.phi3v", {{"Phi3VForCausalLM", "_BasePhi3V"},
                                                            {"Phi3VMultiModalProcessor"},
                                                            {"Phi3VProcessingInfo"},
                                                            {"Phi3VDummyInputsBuilder"}});
    module.import_from("vllm.multimodal", "MULTIMODAL_REGISTRY");
    module.import_from("vllm", "ModelRegistry");
    module.import_from("vllm.model_executor.models.module_mapping", "MultiModelKeys");

    ClassBuilder(module, "Phi3VForCausalLMLora")
        .base(module.lookup(s__BasePhi3V))
        .base(module.lookup(s_SupportsLoRA))
        .attribute("embedding_modules", dict_of({{text("tok_embeddings"), text("embed_tokens")},
                                                 {text("img_wte"), text("vision_embed_tokens.wte")}}))
        .attribute("embedding_padding_modules", new_list())
        // Phi-3 checkpoints and their adapters keep the attention and MLP input
        // projections fused under these names.
        .attribute("packed_modules_mapping", dict_of({{text("qkv_proj"), list_of({text("qkv_proj")})},
                                                      {text("gate_up_proj"), list_of({text("gate_up_proj")})}}))
        .method(get_mm_mapping)
        .create();
    module.def(register_loragraft, tuple(module.lookup(s_print)));
}

ModuleFrame frame("loragraft", "loragraft", load);

}  // namespace

}  // namespace loragraft

PyMODINIT_FUNC PyInit_loragraft() { return loragraft::frame.init(); }
