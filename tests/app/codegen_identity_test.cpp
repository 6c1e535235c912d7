// Pins the code the compiler emits for every script of tests/scripts and
// bench/scripts: each is compiled as the start file of a fresh process (a
// fork taken after the classes are registered, so one script's atoms and
// classes never shift another's), and a hash of its code is compared with
// the one recorded here. Pointers in the code (natives, string and object
// immediates) are hashed by what they stand for, so the hashes do not move
// with the address layout, and name atoms and class ids by their names, so
// they do not move when classes or names are registered before the script.
// A script whose source no longer has its recorded hash is not compared
// (the script changed, not the compiler).
//
// After an intended change of the emitted code, record the table again:
// TESMOR_RECORD_CODE_HASHES=1 prints it.
#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/compiler/codegen.h"
#include "engine/compiler/compile.h"
#include "engine/log.h"
#include "engine/machine/opcodes.h"
#include "engine/compiler/parser.h"
#include "engine/machine/program.h"
#include "engine/compiler/typepass.h"
#include "engine/wstring.h"
#include "host/classes/system_class.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// The test hashes each script twice: its bytes in the parent, and its compiled code in a forked
// child that sends the result back through a pipe. The relative path finds the recorded row, and
// the code hashes are compared when the source hashes agree. One fnv64 value is passed through the
// hashing helpers, so the order and width of what they feed are part of every recorded code hash;
// changing either makes the table useless even if the compiler stays the same. Compiler setup and
// class registration must precede the first fork, because the children inherit that state.
struct recorded_hash {
    // The lookup key. It must be spelled as scripts_under() builds it: folder, a forward slash,
    // then the file name.
    const char *file; // relative to the source tree
    // Taken over the raw bytes by source_hash_of(), so even an edited script comment or a changed
    // line ending takes the script out of the comparison.
    uint64_t source;  // hash of the script's bytes
    // Also covers the success flags of the type check and the code generation. A row with 0 here
    // could not match a good run, since code_hash_of() answers 0 for a failed child.
    uint64_t code;    // hash of its emitted code and compiler messages
};

// Recorded with TESMOR_RECORD_CODE_HASHES=1.
const std::vector<recorded_hash> codegen_recorded_hashes = {
    {"bench/scripts/array_int_keys.t", 0x7d600a8d966036bdull, 0xe81490fc6f25c6a2ull},
    {"bench/scripts/array_string_keys.t", 0x9ed32ec0bd6faa87ull, 0xbdda693d19304bb0ull},
    {"bench/scripts/bubble_search.t", 0xcee780b5fa91d912ull, 0x69ffc0866590364full},
    {"bench/scripts/bubble_sort.t", 0x6264257c3ff085d2ull, 0x445a1f8ca5ec4496ull},
    {"bench/scripts/collatz_steps.t", 0xc8d71764b2daa45dull, 0xe4388a67d5686e6cull},
    {"bench/scripts/count_index.t", 0x61b082a9393522e1ull, 0x3bbe372fa407b6d9ull},
    {"bench/scripts/date_texts.t", 0xecac9ea42e149122ull, 0xe6308615dd4ce103ull},
    {"bench/scripts/edit_distance.t", 0x7e86f870de8c6ea1ull, 0xef0af46514228902ull},
    {"bench/scripts/expr_descent.t", 0xb6d73b042e6e68f3ull, 0x760c4fe1b4aa2b03ull},
    {"bench/scripts/fib.t", 0xf52264b57bafd64full, 0x3fe1e4f455d5a93dull},
    {"bench/scripts/field_parse.t", 0xdc9fa8bc1eb7807full, 0x04f85ef43160307cull},
    {"bench/scripts/flood_fill.t", 0x45d93bd29c6a029eull, 0xea617c6ddab5838full},
    {"bench/scripts/gauss_determinant.t", 0xbd94e11d4b3b090dull, 0xcfa77861d522397bull},
    {"bench/scripts/gcd_method.t", 0x4440e76e327c14e9ull, 0x84587672434f3d35ull},
    {"bench/scripts/grid_rebuild.t", 0xe69e5ecd47d7b706ull, 0x69eec71943b1748full},
    {"bench/scripts/grid_walk.t", 0x3090dce6f8b4aaa1ull, 0x4347bca78ceed660ull},
    {"bench/scripts/heap_queue.t", 0x198418dba499285full, 0xabd524fd0d1ab2ecull},
    {"bench/scripts/insertion_sort.t", 0x1845a08da1779cadull, 0x3b4b1de00ea78993ull},
    {"bench/scripts/int_div_mod.t", 0xa4a0a85ddcc1b06cull, 0xe7116a2712cd1db0ull},
    {"bench/scripts/int_loop.t", 0x7ba967ee9a1366eaull, 0x6c3195e73bbe0f64ull},
    {"bench/scripts/int_loop_mul.t", 0x937efae788d16745ull, 0x8fffbfa0907d3ebbull},
    {"bench/scripts/integrate.t", 0xd4163965a298b50dull, 0x7217cf079a217b8dull},
    {"bench/scripts/knapsack_best.t", 0x390f615dd6fcb005ull, 0x898aeb572273e15full},
    {"bench/scripts/life_grid.t", 0x6c3bb286a29d7d49ull, 0xfcef32d9d61c4c10ull},
    {"bench/scripts/mandelbrot.t", 0x9de5e42d54a36562ull, 0x2bf11a54b6e35fd7ull},
    {"bench/scripts/matrix_product.t", 0x7b5e59e1dc89b877ull, 0x351e76bd2cdc441cull},
    {"bench/scripts/method_calls.t", 0xe570cde919c1c41eull, 0x15a127e76d5bdd1full},
    {"bench/scripts/method_strings.t", 0x395fe5648fd30c5cull, 0xa4b27ed01c7f9c85ull},
    {"bench/scripts/nbody.t", 0xa7f16c43187d26acull, 0xefe7486483c37c12ull},
    {"bench/scripts/number_text.t", 0x8993813733550aa9ull, 0xec9e0699af213eb8ull},
    {"bench/scripts/object_array_destroy.t", 0x88ca45453be75a8eull, 0x5a2b4c4dc2fcb048ull},
    {"bench/scripts/object_array_reals.t", 0xda35dca563dd5e23ull, 0xc465e222f5d11468ull},
    {"bench/scripts/object_array_scattered.t", 0xab0f011d49f39e2cull, 0x8d51a6a19ab26d1aull},
    {"bench/scripts/object_array_update.t", 0x4ccbf9650c664525ull, 0x97618fe27d9f04ceull},
    {"bench/scripts/object_creation.t", 0x4e459e3363e9ee27ull, 0x03cc740781b20e9eull},
    {"bench/scripts/object_fields.t", 0xd5fbca6a308bc50full, 0x0959a0a59627b1ecull},
    {"bench/scripts/object_labels.t", 0xc2a8ccbd20104d78ull, 0x7e0f20d499e57d48ull},
    {"bench/scripts/object_list.t", 0x012ff39615ec0cabull, 0xd11b5ffe5d47f4c7ull},
    {"bench/scripts/object_particles.t", 0x9593466a661939a9ull, 0x70dc51121765f88bull},
    {"bench/scripts/object_pool.t", 0xb7d78aa0c935e874ull, 0xda5ba38eba0470ccull},
    {"bench/scripts/object_properties.t", 0xcba5bc8e3c619297ull, 0x7bc6fb7d20461e43ull},
    {"bench/scripts/object_queue.t", 0xc850ad20256c36f4ull, 0x47a97402cf3d6288ull},
    {"bench/scripts/object_search_tree.t", 0xbf57caa2ceb1bcd1ull, 0xdd357dc864b124caull},
    {"bench/scripts/object_shapes.t", 0x6881ffbc2db3634full, 0xaaedb2108357b3a1ull},
    {"bench/scripts/object_tree.t", 0x14e03a7f15d2b4bbull, 0x50038d1d5afd1a07ull},
    {"bench/scripts/object_tree_method.t", 0x94457c38b3c5c0c9ull, 0x6c2cb3ab1a6b5f47ull},
    {"bench/scripts/particle_methods.t", 0x795562b221f7477aull, 0x73bb9ceb5bf06151ull},
    {"bench/scripts/partition_count.t", 0xe5eccf232dbe1849ull, 0x5912c6df2bdd8adcull},
    {"bench/scripts/path_costs.t", 0x7a28ee50dec81c9full, 0x4fb46c0dfbb064a0ull},
    {"bench/scripts/prime_factors.t", 0x63b7437eb875f936ull, 0x18ab7b5d85b7f11eull},
    {"bench/scripts/queens_backtrack.t", 0x4e901f9453a16f07ull, 0xb2b985a46ace66c0ull},
    {"bench/scripts/reach_marks.t", 0xd1c93bb7ac57ad23ull, 0xdd82acfcc0d70d86ull},
    {"bench/scripts/real_arith.t", 0x33ad37a34b7a01ffull, 0x2f3dc851af0f2fa7ull},
    {"bench/scripts/recursion_args.t", 0x72d4e2173a419d96ull, 0x62579965120b0074ull},
    {"bench/scripts/roman_numerals.t", 0x5682069890d63354ull, 0x653187fef993555full},
    {"bench/scripts/root_bisection.t", 0x727bb92073d57b10ull, 0x9b69a6bfaf547cccull},
    {"bench/scripts/sieve.t", 0xab266c7f4e6d6d89ull, 0x5391629d49aa3ef4ull},
    {"bench/scripts/smooth_reals.t", 0x195ad519232f9e1cull, 0xc8bf6cf28be5b0ccull},
    {"bench/scripts/stock_ledger.t", 0xd930a3ecab94e82cull, 0x0d270b774cc5eb06ull},
    {"bench/scripts/string_build_lines.t", 0x2c7f78dc9640d7ecull, 0xef109ed5b31a42f9ull},
    {"bench/scripts/string_compare.t", 0xb5ab212c00c78cd1ull, 0x4e96ec88493dab25ull},
    {"bench/scripts/string_concat.t", 0x881a29f98d570c7aull, 0x4c8a3f9f1593909full},
    {"bench/scripts/string_index_sort.t", 0x9155dce533c77b57ull, 0x5adadd24b785709bull},
    {"bench/scripts/string_key_counts.t", 0xacc0cd4d36ecd211ull, 0x090cd224c07db5b0ull},
    {"bench/scripts/string_method_keys.t", 0x256023955d78abe4ull, 0x8787a78a7e323e2cull},
    {"bench/scripts/string_name_lookup.t", 0x4bccb51102cf808bull, 0x604a0a02e9c8a16bull},
    {"bench/scripts/string_name_sort.t", 0x6dc454aecf6ca922ull, 0x3535bc87961635ceull},
    {"bench/scripts/string_numbers.t", 0x7b7284cdadaf2470ull, 0x13139a192e9d3707ull},
    {"bench/scripts/string_record_sort.t", 0x372e62e651768c36ull, 0x07e5d447a52b5266ull},
    {"bench/scripts/string_sort.t", 0x3a3a1e7347303704ull, 0xb88c08cd1e091556ull},
    {"bench/scripts/string_word_counts.t", 0xbc624499feb9e0bcull, 0xf611268a112350f7ull},
    {"bench/scripts/subset_search.t", 0x07908b086131851aull, 0xf67338af6390fe0bull},
    {"bench/scripts/sudoku_backtrack.t", 0xf3e8e8b46de8009aull, 0xef6ab228c46bcb1eull},
    {"bench/scripts/tak_recursion.t", 0x6c9400781c429592ull, 0x396e48240f330f21ull},
    {"bench/scripts/text_lengths.t", 0xcec8ef4d8d6fef66ull, 0xaad56ecdc03972a3ull},
    {"bench/scripts/text_tokens.t", 0x756fee72fc1c6baaull, 0x1f590052bb78b6f9ull},
    {"bench/scripts/window_histogram.t", 0xc4ff716e9eee0dc1ull, 0x76166d5286f93d25ull},
    {"tests/scripts/array_elements.t", 0xc0bc3720259738aeull, 0x9335fe125253ceb4ull},
    {"tests/scripts/array_elements_destroyed.t", 0xff83a90fdfca14ebull, 0x1ce997fb043a206full},
    {"tests/scripts/array_extra_indices.t", 0x06b84b224479f7f2ull, 0x5dd93cf15b867026ull},
    {"tests/scripts/array_keys.t", 0x507ae82bbeb1a6a2ull, 0xe4664ff59468c8e8ull},
    {"tests/scripts/array_long_runs.t", 0xe870e92336c406b1ull, 0x3932879ddb9184f9ull},
    {"tests/scripts/array_loops.t", 0x69523ff5317fd8daull, 0x7b42602287aed4eaull},
    {"tests/scripts/array_reuse.t", 0x82c46ee9691736d1ull, 0x5566fb4a5ee3610dull},
    {"tests/scripts/array_variant_keys.t", 0x2982bea277bf4d30ull, 0xf8d4e6a2927aa49dull},
    {"tests/scripts/assignments.t", 0xefcc16a99bed065eull, 0x30d774e440577141ull},
    {"tests/scripts/audio_dsp.t", 0x0c746440754fc1c3ull, 0x329704727964f408ull},
    {"tests/scripts/call_shapes.t", 0x1a35ab64bd5f07b1ull, 0xc5326c1b44fd6a59ull},
    {"tests/scripts/camera_lights_texture.t", 0xd756d964792bf8d3ull, 0xc7fbe82fac8490b7ull},
    {"tests/scripts/classes_added_later.t", 0xd0ebcec3561dbcd6ull, 0xd17ce8fb4d0424ddull},
    {"tests/scripts/color_channels.t", 0x68e819bbc373b8e1ull, 0x7b8b24776cf03db2ull},
    {"tests/scripts/color_names.t", 0xa185200c2750bb8cull, 0x06f326d187a92dbaull},
    {"tests/scripts/compiler_constant_properties.t", 0x14924c032d5660fbull, 0x94310f52a0480c8eull},
    {"tests/scripts/compiler_hidden_methods.t", 0x6d980ee5e86c995aull, 0xc40bf38c90e729c2ull},
    {"tests/scripts/compiler_message_causes.t", 0x31378cbfbc5245ffull, 0xff70a992a96853e8ull},
    {"tests/scripts/compiler_native_results.t", 0x649d8056837b758eull, 0xf415545ef7d00b94ull},
    {"tests/scripts/compiler_nul_source.t", 0xc756313108e48709ull, 0x2bdf9e7479afe52full},
    {"tests/scripts/compiler_postfix_members.t", 0x7adfd3d528be5935ull, 0x36f6ba44ef22d71dull},
    {"tests/scripts/compiler_value_properties.t", 0xce443e7e50ebce87ull, 0x9d466242f693eac3ull},
    {"tests/scripts/control_flow.t", 0xe2862253065ee547ull, 0x3b4e3b67fb9329ddull},
    {"tests/scripts/crypt_blocks.t", 0x27d555803acc3e1aull, 0x4122982a08afa5f3ull},
    {"tests/scripts/crypt_round_trips.t", 0xa5dec1d175d40d88ull, 0x124e6987322dccafull},
    {"tests/scripts/database_sqlite.t", 0xfe0bbc87e74746b6ull, 0x3b8c744ed59b5968ull},
    {"tests/scripts/datetime_calendar.t", 0xa3d7966d581c8af6ull, 0xbbeffdad0f1a06a8ull},
    {"tests/scripts/datetime_format.t", 0x798d796e6275c602ull, 0xebca23a405c81c90ull},
    {"tests/scripts/destroy.t", 0x6a693a647aa05d3full, 0xd31909b14eae7d91ull},
    {"tests/scripts/destroyed_receivers.t", 0xd8a6f530f5a27058ull, 0xab3b56bf64e1d2abull},
    {"tests/scripts/destroyed_variables.t", 0xf694688f79cb29e1ull, 0xe8826eb0185b27b3ull},
    {"tests/scripts/error_lines.t", 0xab1743292fea0b2full, 0xb968f3c8c082202aull},
    {"tests/scripts/eval.t", 0xc12f5621af33a1fbull, 0x7a3c7cc61f365accull},
    {"tests/scripts/events_on_set.t", 0x499455addb3a1b14ull, 0xcc03796c57e99468ull},
    {"tests/scripts/events_proxy.t", 0x7d1d036d859f245eull, 0x205d538d3dd7791bull},
    {"tests/scripts/events_tick.t", 0x37e05f16497f410cull, 0xc1dd382c62c0c79eull},
    {"tests/scripts/expressions.t", 0x4c322944e2c63c2cull, 0x9fe216b5d59d1119ull},
    {"tests/scripts/files_copy.t", 0x42e62622e451224aull, 0xa4c0cf507c8d8793ull},
    {"tests/scripts/files_listing.t", 0x829b8d79aa2a278dull, 0x7697e16300fdf801ull},
    {"tests/scripts/flags.t", 0xe96ac3cab5884e04ull, 0xe7787ca5ff2d8e3cull},
    {"tests/scripts/http_refused.t", 0xc016e5e9d7325485ull, 0x421644b8d9be4dacull},
    {"tests/scripts/image_source_effects.t", 0xd266f0d6d3bba22eull, 0x512d406af4a6f7ddull},
    {"tests/scripts/image_source_files.t", 0x60bdc6d53a93fe0eull, 0xad28592e8a43b105ull},
    {"tests/scripts/include.t", 0xecf5c65b63b68629ull, 0xd4be36b302682f0bull},
    {"tests/scripts/increments_in_arguments.t", 0x8357065f64723f2bull, 0xee2277cae0c2ed1eull},
    {"tests/scripts/key_constants.t", 0x3e83b65061ed1963ull, 0x75c480b5e7c00a4bull},
    {"tests/scripts/lazy_libraries.t", 0xa950e7538a821507ull, 0xb764c502ee9a5afcull},
    {"tests/scripts/load_to.t", 0x766c9df74eb1972eull, 0xe6ab3d7f86886096ull},
    {"tests/scripts/machine_code_loops.t", 0x444945cf6a44eeafull, 0x5c3e241824612930ull},
    {"tests/scripts/machine_code_objects.t", 0xb18905db8f595463ull, 0xb2796d2067e1bbbeull},
    {"tests/scripts/machine_code_strings.t", 0xfa09be1aa17a19d6ull, 0x5d854876ffb2a65eull},
    {"tests/scripts/material_objects.t", 0x89ebb0f8f5a02257ull, 0x53185ca4487c7569ull},
    {"tests/scripts/messages.t", 0xd007ac224950524bull, 0x6f697acfefe052e3ull},
    {"tests/scripts/method_string_frames.t", 0x1111ff9d7fa2bfc5ull, 0x0004a8d3becf0c71ull},
    {"tests/scripts/methods.t", 0x9f0dd4394d18d170ull, 0x671f843798fc4650ull},
    {"tests/scripts/model_classes.t", 0xe78534772ede8eacull, 0x34596c33e0dbd520ull},
    {"tests/scripts/motion_classes.t", 0xce0912ea5bd2ff7eull, 0xc4917f9520bb39c7ull},
    {"tests/scripts/native_string_arguments.t", 0xc55de2b322dccf47ull, 0x6aac3dedc8f282e7ull},
    {"tests/scripts/natives_in_loops.t", 0x00857806198f95c9ull, 0x9752381b2b80a4e4ull},
    {"tests/scripts/numeric_constants.t", 0x1e8c87c9885727ecull, 0xec52f3204c17f8e1ull},
    {"tests/scripts/numeric_functions.t", 0xc09724d6eed338e9ull, 0xccec182b8079fcefull},
    {"tests/scripts/numeric_random.t", 0xf033d5d7bbfb9546ull, 0x675f459f800b1d26ull},
    {"tests/scripts/numeric_statistics.t", 0xcdd3aff3e1a06936ull, 0xf1083e0b5a33509bull},
    {"tests/scripts/object_array_store.t", 0x8a1fbd1c79df78ceull, 0x04b15104e3782e6dull},
    {"tests/scripts/object_create.t", 0xad77595d950f4b9eull, 0xe351db3635fd733eull},
    {"tests/scripts/object_methods.t", 0x2289235daf3aa091ull, 0x667dc8b3cc59f13eull},
    {"tests/scripts/objects.t", 0x494da3e29ff4c661ull, 0x88935280077c6d91ull},
    {"tests/scripts/objects_churn.t", 0x1f5aa91fba8691f9ull, 0xf73b4f47ef373a07ull},
    {"tests/scripts/objects_levels.t", 0x0f635e3424e5e961ull, 0xe7bb3702a08764f3ull},
    {"tests/scripts/objects_nested_runs.t", 0xce768e3d30f4888bull, 0x19ce8199ada6091aull},
    {"tests/scripts/objects_stale_in_run.t", 0xac50a72d3bfa7951ull, 0xbcc06b4b8e48d370ull},
    {"tests/scripts/particles.t", 0x82ebaea72afc1f79ull, 0x21db979adb2415d5ull},
    {"tests/scripts/paths_and_shapes.t", 0x61878184a8c37fb2ull, 0x6b9f2f09fc6e8952ull},
    {"tests/scripts/pen_printer.t", 0x06545039c1f05872ull, 0x67738cebb6249a25ull},
    {"tests/scripts/physics_2d.t", 0x0c7602466096b9e2ull, 0x9bd4c26ae995e9dfull},
    {"tests/scripts/pipeline_sinks.t", 0x2be3ff95f9681baaull, 0xf9ef413a19f7bdaaull},
    {"tests/scripts/printer_file.t", 0x28f56827ca6122e9ull, 0x873ac8207e5b7820ull},
    {"tests/scripts/proxy_children.t", 0x343e60ab0a12d851ull, 0x2756b721ab6113e4ull},
    {"tests/scripts/regex_match.t", 0xb3cab333c5294a34ull, 0xaf85f45317072273ull},
    {"tests/scripts/renderer_direct3d9.t", 0xd7ff6c2d61699483ull, 0x923f75ba6a7b0eadull},
    {"tests/scripts/resource_path_follows.t", 0x19ea1374d85eb402ull, 0x7a55d20d53440d1dull},
    {"tests/scripts/runaway_recursion.t", 0x43f73f314fbd3e3aull, 0xce7ed1d09bb760a1ull},
    {"tests/scripts/save_source.t", 0xc1369822adb1cdf2ull, 0xd2b95433a4d64c77ull},
    {"tests/scripts/sound_class.t", 0x764b0063c86f580full, 0x044e51a3ad41d7e4ull},
    {"tests/scripts/sound_wrong_receiver.t", 0xc4e399911a562128ull, 0xa4094bb6cd0dd6f4ull},
    {"tests/scripts/static_slots.t", 0x2e9e71e4fc25081aull, 0xc8e67d3f8e7f5358ull},
    {"tests/scripts/string_block_sizes.t", 0xb73caf0463655cc4ull, 0x362f2d1e9b7c2292ull},
    {"tests/scripts/string_digests.t", 0x6369c51c8e1cf1deull, 0x0651ce427c55bc98ull},
    {"tests/scripts/string_eval.t", 0xe0842fbfc99c140aull, 0x497bbbdf673aa532ull},
    {"tests/scripts/string_files.t", 0x95f9d77d57cec55cull, 0xdeadfd64f937a823ull},
    {"tests/scripts/string_keys_texts.t", 0x0e1e059e47e9fd14ull, 0x28b4496690463d26ull},
    {"tests/scripts/string_loops.t", 0x3a73ad7d13bf393full, 0xd8e4a62354d28a9bull},
    {"tests/scripts/string_methods.t", 0x0de9f0e68c443090ull, 0x3089a5d9244f1e4cull},
    {"tests/scripts/system_destroy.t", 0x3e3874e82a855973ull, 0x68656df4e28acfc1ull},
    {"tests/scripts/system_properties.t", 0x90d07b3f318d77b7ull, 0xcf661ee38964971dull},
    {"tests/scripts/text_style.t", 0x0d5f2ccbfd06be22ull, 0x1544e08f445e5363ull},
    {"tests/scripts/timed_frames.t", 0x7193c7ea209fd882ull, 0xe5b5d74612b0bfd0ull},
    {"tests/scripts/timers_classes.t", 0x62b990a30645c963ull, 0x4226dbde3bd94516ull},
    {"tests/scripts/tsmfile_archive.t", 0x1eaba1fa70652adaull, 0xa1f69598aa12d5d6ull},
    {"tests/scripts/tweens_timed.t", 0x7c679caea6b6eac4ull, 0x836442c87cd77523ull},
    {"tests/scripts/undefined_method.t", 0x4da23deb7d8bc47dull, 0x7c0ab0628ac3c852ull},
    {"tests/scripts/undo_basic.t", 0xebd413ec0c7e5bb8ull, 0x05e24870663a1b19ull},
    {"tests/scripts/user_fields.t", 0x3cc9d2f3155a3916ull, 0x705a415912c4e132ull},
    {"tests/scripts/variant_ops.t", 0x5f76de397933be1dull, 0xba426708ee6daab3ull},
    {"tests/scripts/variant_steps.t", 0x912fc750c7a27f8cull, 0x1fb9c4f47441eb41ull},
    {"tests/scripts/variant_strings.t", 0x018a3732c4e886d5ull, 0xa4e2d5ca882fbf68ull},
    {"tests/scripts/vector_objects.t", 0xd75d644567bb7d70ull, 0xe8fc5652afd6bfc9ull},
    {"tests/scripts/video_classes.t", 0x71c37f3652320a0full, 0x53799b20a67e94efull},
    {"tests/scripts/video_source_class.t", 0x2c29d84c57a65ab8ull, 0xcfa22b362794c6b8ull},
    {"tests/scripts/visobj_group.t", 0xe006974635386f50ull, 0x0d666b5bd9766a73ull},
    {"tests/scripts/warn_missing_files.t", 0x01599012368e7151ull, 0x76627cd7cc45dac5ull},
    {"tests/scripts/warn_scene_wiring.t", 0xbad091e89e370541ull, 0x56ee51129c5d80a7ull},
    {"tests/scripts/warn_texture_frames.t", 0x7aa55e2a117d98e1ull, 0x445837dd8084d228ull},
    {"tests/scripts/webcam.t", 0xd586478e8bf80b89ull, 0xb6e97ddfdfda7fbeull},
    {"tests/scripts/webcam_none.t", 0x5a5d85dcd36bddbaull, 0xc1297c3f612e664bull},
    {"tests/scripts/xml_reader.t", 0x4dbf08028efac8b3ull, 0x5dbf198db15d3333ull},
};

// 64-bit FNV-1a, with the standard offset basis as the start value. If nothing is fed, h stays at
// that basis, so empty input hashes to a nonzero number.
struct fnv64 {
    uint64_t h = 0xcbf29ce484222325ull;
    void bytes(const void *p, size_t n)
    {
        // The xor comes before the multiplication; the other order is FNV-1 and would change every
        // hash. The product is meant to wrap modulo 2^64, which unsigned arithmetic guarantees.
        for (size_t i = 0; i < n; i++) h = (h ^ static_cast<const uint8_t *>(p)[i]) * 0x100000001b3ull;
    }
    // Feeds the bytes of v as they lie in memory, so the type counts as well as the number: 1 as a
    // uint32_t feeds four bytes, as a uint64_t eight. A cast added or dropped at a call therefore
    // changes the hash. Callers pass integers and bools; a struct with padding would bring in
    // indeterminate bytes.
    template <typename T>
    void value(T v)
    {
        bytes(&v, sizeof v);
    }
};

// Filled while a child compiles and read at the end of compile_and_hash(). The handler is
// installed in the child, so the parent's vector stays empty and each fork starts with no messages
// from an earlier script.
std::vector<std::string> compiler_messages;
void capture_message(const char *text)
{
    compiler_messages.push_back(text);
}

// Numbers a pointer by the order in which it first appears.
uint64_t first_seen(std::map<uint64_t, uint64_t> &seen, uint64_t pointer)
{
    // emplace() leaves an existing entry alone and returns it, so a known pointer keeps its
    // number. A new one gets the size of the map before the insertion: pointers A, B, A give 0, 1,
    // 0.
    return seen.emplace(pointer, seen.size()).first->second;
}

// The register an instruction's k addresses memory through, or -1 when k is
// not a memory offset. Through r6 a k other than 0 is a property name atom.
int32_t member_base_of(uint8_t op, const opcode_instruction &ins)
{
    // Sorts opcodes by which operand holds the base register: b for the first two, a for the rest.
    // hash_code() uses the answer to decide whether k is a name atom. An opcode that addresses
    // members but is not listed here has its k hashed as a plain number, which would tie its hash
    // to the atom numbering.
    switch (op) {
        case OP_LOAD_MEM:
        case OP_ADDR_MEM: return ins.b;
        case OP_STORE_MEM:
        case OP_ADD_MEM:
        case OP_SUB_MEM:
        case OP_INC_MEM:
        case OP_DEC_MEM:
        case OP_TWEEN:
        case OP_SET_AT: return ins.a;
        // No register has this number, so the comparison with CODEGEN_SELF_REGISTER fails and k is
        // hashed as it stands.
        default: return -1;
    }
}

// Adds a name atom by its text: atom numbers move whenever anyone interns a
// name first (a new class, property or keyword), the names do not.
void hash_atom(fnv64 &h, int32_t atom)
{
    const wstring *text = atom_text(atom);
    // An atom without text feeds a fixed marker, so it still leaves a trace in the hash.
    std::string utf8 = text ? to_utf8(text) : "(no atom)";
    // The extra byte is the string's terminating NUL, which separates neighbouring names. Without
    // it "ab" followed by "c" would feed the same bytes as "a" followed by "bc".
    h.bytes(utf8.data(), utf8.size() + 1);
}

// Adds a class type id by its class name and the flag bits above the id.
void hash_class(fnv64 &h, int32_t type)
{
    // The top 8 bits are hashed as a number and the low 24 bits are left to the name. A type of
    // 0x01000005 feeds 0x01000000 here, then the name of its class.
    h.value(uint32_t(type) & 0xff000000u);
    int32_t name = class_name(type);
    // A negative name means there is no text to stand for the type, so the else branch feeds the
    // whole number instead.
    if (name >= 0)
        hash_atom(h, name);
    else
        h.value(type);
}

// Adds the code, instruction by instruction, to the hash.
void hash_code(fnv64 &h, const byte_buffer *code)
{
    // Two maps, so that a further native call does not renumber the object references, and the
    // other way round. Both are local, so numbering starts from 0 for each script.
    std::map<uint64_t, uint64_t> natives, references;
    opcode_instruction ins;
    // Instructions differ in length: opcode_decode() answers the size of the one at this offset,
    // and the loop steps by it. n has no value until that call, which runs before the first step.
    for (int32_t at = 0, n; at < code->length; at += n) {
        n = opcode_decode(code->data, code->length, at, &ins);
        // A size of zero or less gives no next offset, and zero would loop forever. The value
        // itself is hashed, so code that stops decoding here differs from code that simply ends
        // here.
        if (n <= 0) {
            h.value(n);
            return;
        }
        // The raw immediate is the default, right for plain numbers. The branches below replace it
        // where it is an address.
        uint64_t imm = ins.imm;
        opcode_format format = opcode_format_of(ins.op);
        if (format == OPF_NATIVE) {
            // Keeps which calls share a function without keeping the address: the first native of
            // the script becomes 0, the next different one 1, and a repeat of the first is 0
            // again.
            imm = first_seen(natives, ins.imm);
        } else if (format == OPF_IMM && ins.type == KIND_STRING) {
            // The immediate is the address of a wstring, so it is read through the pointer and
            // hashed as UTF-8. A null pointer is not followed and feeds a marker text instead.
            std::string text =
                ins.imm ? to_utf8(reinterpret_cast<const wstring *>(uintptr_t(ins.imm))) : "(null)";
            h.bytes(text.data(), text.size());
            // The length takes the pointer's place among the fields below. The text was fed
            // without a terminator, so the length is what records where it ended.
            imm = text.size();
        } else if (format == OPF_IMM && (ins.type == KIND_VARIANT || ins.type == KIND_OBJECT)) {
            // Variants and objects have no text to hash, so their order of first appearance stands
            // for them. A null immediate takes a number like any other value.
            imm = first_seen(references, ins.imm);
        }
        // The cast through uint32_t keeps a negative value from being sign-extended: -1 becomes
        // 0x00000000ffffffff and not 64 set bits.
        uint64_t k = uint64_t(uint32_t(ins.k)), class_id = uint64_t(uint32_t(ins.class_id));
        // Two cases carry a name atom in k: OP_NEW, whatever its registers, and a member access
        // through the self register with a nonzero k. A k of 0 through that register is not a name
        // and stays a number.
        if (ins.op == OP_NEW || (member_base_of(ins.op, ins) == CODEGEN_SELF_REGISTER && ins.k != 0)) {
            hash_atom(h, ins.k);
            // The name is already in the hash. Leaving the atom number in k as well would make the
            // hash move with the order of interning again.
            k = 0;
        }
        if (ins.op == OP_NEW) {
            hash_class(h, ins.class_id);
            // Cleared for the same reason as k: hash_class() has already fed what identifies the
            // class, and the raw id depends on the registration order.
            class_id = 0;
        }
        // Each instruction feeds these eight values in this order, all widened to 64 bits, so the
        // declared width of a member of opcode_instruction does not matter. The replaced values of
        // k, class_id and imm are used here, not the raw ones.
        for (uint64_t field : {uint64_t(ins.op), uint64_t(ins.type), uint64_t(ins.a), uint64_t(ins.b), k,
                               class_id, uint64_t(ins.time_reg), imm})
            h.value(field);
    }
}

// Runs in the forked child: compiles the script as the runner does and
// answers the hash of its code and messages.
uint64_t compile_and_hash(const std::filesystem::path &script)
{
    // The compiler is given the bare file name below, so the script's folder has to be the working
    // directory. The change stays in the child, which keeps a relative TESMOR_SOURCE_DIR valid in
    // the parent for the next script. The 0 answered on failure reaches the parent as a failed
    // compile.
    if (chdir(script.parent_path().c_str()) != 0) return 0;
    // Installed before compile_file(), so that messages from parsing are captured along with those
    // of the later passes.
    set_error_message_handler(capture_message);
    wstring_ptr path(wstring_from_utf8(script.filename().c_str()));
    syntax_node *root = compile_file(path.get(), COMPILE_START_FILE);
    fnv64 h;
    // Without a tree there is nothing to check or generate. The hash then covers just the
    // messages, so a script that is meant not to parse can still be pinned.
    if (root) {
        program_set_tree(root);
        byte_buffer *code = buffer_new();
        program_set_code(code);
        bool typed = compile_check_types(root);
        // Code is generated only after the type check passes. Both flags go into the hash, so a
        // failed check (false, false) differs from a failed generation (true, false) even when the
        // buffer and messages are alike.
        bool generated = typed && compile_generate_code(root, code);
        h.value(typed);
        h.value(generated);
        // Runs after a failure too, so whatever the buffer holds at that point is part of the
        // pinned result.
        hash_code(h, code);
    }
    // Messages follow the code in the order they were reported, so a reordering changes the hash
    // as well. The NUL is included to keep neighbouring messages apart.
    for (const std::string &m : compiler_messages) h.bytes(m.data(), m.size() + 1);
    return h.h;
}

// The hash of the script compiled in a child process; 0 when the child failed.
uint64_t code_hash_of(const std::filesystem::path &script)
{
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return 0;
    // Output still buffered in stdio would be copied into the child by fork() and could be written
    // a second time from there.
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        uint64_t hash = compile_and_hash(script);
        // Eight bytes fit into an empty pipe, so the child does not have to wait for the parent to
        // start reading.
        ssize_t written = write(pipe_ends[1], &hash, sizeof hash);
        _exit(written == sizeof hash ? 0 : 1); // no exit handlers: the parent owns them
    }
    // The parent has to give up its own write end before it reads. End of file arrives when every
    // write end is closed, so with this one open a child that crashed before writing would leave
    // read() blocked forever.
    close(pipe_ends[1]);
    uint64_t hash = 0;
    // After a failed fork the first test ends the expression and the pipe is not read. A child
    // that died early gives a read of 0 bytes, which also sets the hash to 0.
    if (child < 0 || read(pipe_ends[0], &hash, sizeof hash) != sizeof hash) hash = 0;
    close(pipe_ends[0]);
    int status = 0;
    // Waiting after the read collects the child, so a long run does not pile up zombies. With no
    // child, status stays 0 and looks like a normal exit, but the hash was already set to 0 above.
    if (child > 0) waitpid(child, &status, 0);
    // A hash that arrived is still dropped if the child was then killed by a signal or exited with
    // another code.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? hash : 0;
}

// Binary mode keeps the bytes as they are on disk. An empty file leaves the FNV start value, the
// same result as for a file that cannot be opened.
uint64_t source_hash_of(const std::filesystem::path &script)
{
    std::ifstream in(script, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    fnv64 h;
    std::string text = bytes.str();
    h.bytes(text.data(), text.size());
    return h.h;
}

// Takes the .t files that lie directly in the two folders; subfolders are not entered. A missing
// folder makes directory_iterator throw, which fails the test rather than shortening the list.
std::vector<std::string> scripts_under(const std::filesystem::path &top)
{
    std::vector<std::string> files;
    for (const char *folder : {"tests/scripts", "bench/scripts"})
        for (const auto &entry : std::filesystem::directory_iterator(top / folder))
            if (entry.path().extension() == ".t")
                files.push_back(std::string(folder) + "/" + entry.path().filename().string());
    // directory_iterator promises no order. Sorting gives the printed table a stable one, with
    // bench/scripts ahead of tests/scripts, so a new recording differs from the old in the changed
    // rows alone.
    std::sort(files.begin(), files.end());
    return files;
}

TEST(codegen_identity, every_script_emits_its_recorded_code)
{
    const char *top = getenv("TESMOR_SOURCE_DIR");
    if (!top) GTEST_SKIP() << "TESMOR_SOURCE_DIR is not set";
    // From here to the loop, the setup runs once in the parent. Each fork copies this state, so
    // the scripts start from the same classes and atoms without registering them again.
    ASSERT_TRUE(compiler_init());
    register_all_classes();
    program_object *program = program_instance();
    // The global objects are passed as their headers, and as null where there is none, so that no
    // member address is formed from a null pointer.
    compile_set_global_objects(system_global ? &system_global->header : nullptr,
                               program ? &program->header : nullptr);

    std::map<std::string, const recorded_hash *> recorded;
    // The map keeps pointers into the table, which is constant and lives as long as the program.
    // If a path occurs twice, the later row replaces the earlier one.
    for (const recorded_hash &r : codegen_recorded_hashes) recorded[r.file] = &r;
    // Being set is what counts, so an empty value or 0 turns recording on too. The comparison
    // still runs while recording: after an intended change the new rows are printed and the test
    // fails on the old ones.
    bool record = getenv("TESMOR_RECORD_CODE_HASHES") != nullptr;
    std::vector<std::string> files = scripts_under(top);
    // With no files the loop would do nothing, and the last check would pass as 0 >= 0.
    ASSERT_FALSE(files.empty());
    // Counts the scripts whose source still matches their row, whether or not the code agrees. The
    // last check wants at least half of the files, rounded down: of 201 files, 100.
    int compared = 0;
    for (const std::string &file : files) {
        std::filesystem::path script = std::filesystem::path(top) / file;
        uint64_t source = source_hash_of(script), code = code_hash_of(script);
        // Asked of every script, including those with no row or an outdated one. EXPECT lets the
        // loop go on, so one run reports all the failing scripts.
        EXPECT_NE(code, 0u) << file << ": the compiling process failed";
        // Prints a row in the syntax of the table, with the hashes padded to 16 digits, so that
        // the output can replace the old rows as it is.
        if (record)
            printf("    {\"%s\", 0x%016" PRIx64 "ull, 0x%016" PRIx64 "ull},\n", file.c_str(), source, code);
        auto it = recorded.find(file);
        // Scripts that are new or edited leave the loop here, uncounted, until the table is
        // recorded again.
        if (it == recorded.end() || it->second->source != source) continue;
        EXPECT_EQ(code, it->second->code) << file << ": the emitted code differs from the recorded code";
        compared++;
    }
    // The table is not stale as a whole: most scripts are still compared.
    EXPECT_GE(compared, int(files.size()) / 2);
}

} // namespace
