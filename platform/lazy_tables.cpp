// The library groups loaded at first use and, for each, the functions the
// program calls. Each name becomes an entry of that name: it jumps through
// its slot, which holds the shared resolver until the first call (see
// platform/lazy_lib.h). A call of a function missing here fails to link.
#include "platform/lazy_lib.h"

// The entry NAME of group LIB, its slot and its name text. The entry jumps
// through the slot; the slot's first target (the code after that jump)
// passes the slot's address to lazy_entry_resolve (platform/lazy_lib.cpp)
// in a scratch register no argument uses: r11 on x86-64, x9 on AArch64.
#if defined(__x86_64__)
#define LAZY_ENTRY_CODE(name)                                                                                \
    "    endbr64\n"                                                                                          \
    "    jmp *.Llazy_slot_" #name "(%rip)\n"                                                                 \
    ".Llazy_first_" #name ":\n"                                                                              \
    "    lea .Llazy_slot_" #name "(%rip), %r11\n"                                                            \
    "    jmp lazy_entry_resolve\n"
#elif defined(__aarch64__)
// x16 keeps the slot's page from the entry to its first target.
#define LAZY_ENTRY_CODE(name)                                                                                \
    "    adrp x16, .Llazy_slot_" #name "\n"                                                                  \
    "    ldr x17, [x16, :lo12:.Llazy_slot_" #name "]\n"                                                      \
    "    br x17\n"                                                                                           \
    ".Llazy_first_" #name ":\n"                                                                              \
    "    add x9, x16, :lo12:.Llazy_slot_" #name "\n"                                                         \
    "    b lazy_entry_resolve\n"
#else
#error "lazy library entries are written for x86-64 and AArch64 only"
#endif
#define LAZY_ENTRY(lib, name)                                                                                \
    asm(".text\n"                                                                                            \
        ".globl " #name "\n"                                                                                 \
        ".type " #name ", %function\n"                                                                       \
        ".p2align 4\n" #name ":\n" LAZY_ENTRY_CODE(name) ".size " #name ", .-" #name "\n"                    \
                                                         ".section .rodata.str1.1, \"aMS\", %progbits, 1\n"  \
                                                         ".Llazy_name_" #name ":\n"                          \
                                                         "    .string \"" #name "\"\n"                       \
                                                         ".data\n"                                           \
                                                         ".p2align 3\n"                                      \
                                                         ".Llazy_slot_" #name ":\n"                          \
                                                         "    .quad .Llazy_first_" #name "\n"                \
                                                         "    .quad .Llazy_name_" #name "\n"                 \
                                                         "    .quad " #lib "\n"                              \
                                                         ".text\n");

// clang-format off
#define LAZY_GROUP(lib, label, ...) \
    static const char *const lib##_sonames[] = {__VA_ARGS__, nullptr}; \
    extern "C" { lazy_library lib = {label, lib##_sonames, {}, 0}; }

// ---- HTTP and URL streams ----
LAZY_GROUP(lazy_lib_curl, "libcurl", "libcurl.so.4")
#define LAZY_CURL(X) \
    X(curl_easy_cleanup) X(curl_easy_getinfo) X(curl_easy_init) X(curl_easy_perform) X(curl_easy_setopt) \
    X(curl_getdate) X(curl_global_init) X(curl_multi_add_handle) X(curl_multi_info_read) X(curl_multi_init) \
    X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_remove_handle) X(curl_slist_append) \
    X(curl_slist_free_all)
#define LAZY_CURL_ENTRY(name) LAZY_ENTRY(lazy_lib_curl, name)
LAZY_CURL(LAZY_CURL_ENTRY)

// ---- SQLite files ----
LAZY_GROUP(lazy_lib_sqlite, "SQLite", "libsqlite3.so.0")
#define LAZY_SQLITE(X) \
    X(sqlite3_busy_timeout) X(sqlite3_close_v2) X(sqlite3_column_bytes) X(sqlite3_column_count) \
    X(sqlite3_column_double) X(sqlite3_column_int64) X(sqlite3_column_name) X(sqlite3_column_text) \
    X(sqlite3_column_type) X(sqlite3_errmsg) X(sqlite3_errstr) X(sqlite3_finalize) X(sqlite3_open_v2) \
    X(sqlite3_prepare_v2) X(sqlite3_step)
#define LAZY_SQLITE_ENTRY(name) LAZY_ENTRY(lazy_lib_sqlite, name)
LAZY_SQLITE(LAZY_SQLITE_ENTRY)

// ---- MySQL servers (MariaDB's client) ----
LAZY_GROUP(lazy_lib_mariadb, "the MariaDB client", "libmariadb.so.3")
#define LAZY_MARIADB(X) \
    X(mysql_affected_rows) X(mysql_close) X(mysql_error) X(mysql_fetch_fields) X(mysql_fetch_lengths) \
    X(mysql_fetch_row) X(mysql_field_count) X(mysql_free_result) X(mysql_init) X(mysql_list_tables) \
    X(mysql_next_result) X(mysql_num_fields) X(mysql_options) X(mysql_real_connect) X(mysql_real_query) \
    X(mysql_store_result) X(mysql_use_result)
#define LAZY_MARIADB_ENTRY(name) LAZY_ENTRY(lazy_lib_mariadb, name)
LAZY_MARIADB(LAZY_MARIADB_ENTRY)

// ---- Barcodes ----
LAZY_GROUP(lazy_lib_zbar, "ZBar", "libzbar.so.0")
#define LAZY_ZBAR(X) \
    X(zbar_decoder_create) X(zbar_decoder_destroy) X(zbar_decoder_get_data) X(zbar_decoder_get_data_length) \
    X(zbar_decoder_get_type) X(zbar_decoder_set_config) X(zbar_decoder_set_handler) \
    X(zbar_scan_y) X(zbar_scanner_create) X(zbar_scanner_destroy) X(zbar_scanner_new_scan)
#define LAZY_ZBAR_ENTRY(name) LAZY_ENTRY(lazy_lib_zbar, name)
LAZY_ZBAR(LAZY_ZBAR_ENTRY)

// ---- Ogg Theora movies (Ogg and Vorbis themselves: see their group below) ----
LAZY_GROUP(lazy_lib_theora, "the Ogg Theora libraries", "liboggz.so.2", "libtheoradec.so.1", "libtheoraenc.so.1")
#define LAZY_THEORA(X) \
    X(oggz_close) X(oggz_io_set_read) X(oggz_io_set_seek) X(oggz_io_set_tell) X(oggz_new) X(oggz_open) \
    X(oggz_read) X(oggz_seek) X(oggz_set_read_callback) X(theora_clear) X(theora_comment_clear) \
    X(theora_comment_init) X(theora_control) X(theora_decode_YUVout) X(theora_decode_header) \
    X(theora_decode_init) X(theora_decode_packetin) X(theora_granule_shift) X(theora_granule_time) \
    X(theora_info_clear) X(theora_info_init) X(theora_packet_isheader) X(theora_packet_iskeyframe) \
    X(theora_encode_YUVin) X(theora_encode_comment) X(theora_encode_header) X(theora_encode_init) \
    X(theora_encode_packetout) X(theora_encode_tables)
#define LAZY_THEORA_ENTRY(name) LAZY_ENTRY(lazy_lib_theora, name)
LAZY_THEORA(LAZY_THEORA_ENTRY)

// ---- Other movie formats (FFmpeg) ----
LAZY_GROUP(lazy_lib_ffmpeg, "FFmpeg", "libavutil.so.57", "libavcodec.so.59", "libavformat.so.59", "libswscale.so.6",
           "libswresample.so.4")
#define LAZY_FFMPEG(X) \
    X(av_find_best_stream) X(av_interleaved_write_frame) X(av_read_frame) X(av_seek_frame) X(av_write_trailer) \
    X(avformat_alloc_output_context2) X(avformat_close_input) X(avformat_find_stream_info) \
    X(avformat_free_context) X(avformat_new_stream) X(avformat_open_input) X(avformat_write_header) \
    X(avio_closep) X(avio_open) X(av_packet_alloc) X(av_packet_free) X(av_packet_rescale_ts) X(av_packet_unref) \
    X(avcodec_alloc_context3) X(avcodec_find_decoder) X(avcodec_find_encoder) X(avcodec_flush_buffers) \
    X(avcodec_free_context) X(avcodec_open2) X(avcodec_parameters_from_context) \
    X(avcodec_parameters_to_context) X(avcodec_receive_frame) X(avcodec_receive_packet) X(avcodec_send_frame) \
    X(avcodec_send_packet) X(sws_freeContext) X(sws_getCachedContext) X(sws_getContext) X(sws_scale) \
    X(swr_alloc_set_opts2) X(swr_convert) X(swr_free) X(swr_get_out_samples) X(swr_init) \
    X(av_channel_layout_default) X(av_channel_layout_uninit) X(av_frame_alloc) X(av_frame_free) \
    X(av_frame_get_buffer) X(av_frame_make_writable) X(av_frame_unref) X(av_log_set_level) X(av_rescale_q)
#define LAZY_FFMPEG_ENTRY(name) LAZY_ENTRY(lazy_lib_ffmpeg, name)
LAZY_FFMPEG(LAZY_FFMPEG_ENTRY)

// ---- OpenGL, GLU and GLEW (GLEW's variables: see lazy_lib.h) ----
LAZY_GROUP(lazy_lib_gl, "the OpenGL libraries", "libGL.so.1", "libGLU.so.1", "libGLEW.so.2.2")
#define LAZY_GL(X) \
    X(glewGetErrorString) X(glewGetString) X(glewInit) X(gluBuild2DMipmaps) X(glAlphaFunc) X(glBindTexture) \
    X(glBlendFunc) X(glClear) X(glClearColor) X(glClearDepth) X(glClearStencil) X(glColor4fv) X(glColorMask) \
    X(glDepthRange) X(glGetFloatv) X(glNormal3f) X(glTexParameterf) \
    X(glColorPointer) X(glCopyTexSubImage2D) X(glCullFace) X(glDeleteTextures) X(glDepthFunc) X(glDepthMask) \
    X(glDisable) X(glDisableClientState) X(glDrawArrays) X(glDrawElements) X(glEnable) X(glEnableClientState) \
    X(glFlush) X(glFogf) X(glFogfv) X(glFogi) X(glGenTextures) X(glGetError) X(glGetIntegerv) X(glGetString) \
    X(glGetTexImage) X(glGetTexLevelParameteriv) X(glHint) X(glLightModelfv) X(glLightModeli) X(glLightf) X(glLightfv) X(glLoadMatrixf) \
    X(glMaterialf) X(glMaterialfv) X(glMatrixMode) X(glMultMatrixf) X(glNormalPointer) X(glPixelStorei) \
    X(glPointSize) X(glPolygonMode) X(glReadPixels) X(glShadeModel) X(glStencilFunc) X(glStencilOp) \
    X(glTexCoordPointer) X(glTexEnvfv) X(glTexEnvi) X(glTexImage2D) X(glTexParameteri) X(glTexSubImage2D) \
    X(glVertexPointer) X(glViewport) X(gluDeleteTess) X(gluErrorString) X(gluNewTess) X(gluTessBeginContour) \
    X(gluTessBeginPolygon) X(gluTessCallback) X(gluTessEndContour) X(gluTessEndPolygon) X(gluTessProperty) \
    X(gluTessVertex)
#define LAZY_GL_ENTRY(name) LAZY_ENTRY(lazy_lib_gl, name)
LAZY_GL(LAZY_GL_ENTRY)

// ---- HLSL programs: SPIR-V to GLSL ----
LAZY_GROUP(lazy_lib_spirv_cross, "SPIRV-Cross", "libspirv-cross-c-shared.so.0")
#define LAZY_SPIRV_CROSS(X) \
    X(spvc_compiler_compile) X(spvc_compiler_create_compiler_options) X(spvc_compiler_create_shader_resources) \
    X(spvc_compiler_flatten_buffer_block) X(spvc_compiler_get_decoration) X(spvc_compiler_get_decoration_string) \
    X(spvc_compiler_get_member_name) X(spvc_compiler_get_name) X(spvc_compiler_get_type_handle) X(spvc_compiler_install_compiler_options) \
    X(spvc_compiler_options_set_bool) X(spvc_compiler_options_set_uint) X(spvc_compiler_set_decoration) X(spvc_compiler_set_name) \
    X(spvc_compiler_type_struct_member_offset) X(spvc_context_create) X(spvc_context_create_compiler) \
    X(spvc_context_destroy) X(spvc_context_parse_spirv) X(spvc_context_set_error_callback) \
    X(spvc_resources_get_resource_list_for_type) X(spvc_type_get_array_dimension) X(spvc_type_get_columns) \
    X(spvc_type_get_member_type) X(spvc_type_get_num_array_dimensions) X(spvc_type_get_num_member_types) \
    X(spvc_type_get_vector_size)
#define LAZY_SPIRV_CROSS_ENTRY(name) LAZY_ENTRY(lazy_lib_spirv_cross, name)
LAZY_SPIRV_CROSS(LAZY_SPIRV_CROSS_ENTRY)

// ---- JPEG files ----
LAZY_GROUP(lazy_lib_jpeg, "libjpeg", "libjpeg.so.62")
#define LAZY_JPEG(X) \
    X(jpeg_CreateCompress) X(jpeg_CreateDecompress) X(jpeg_calc_output_dimensions) X(jpeg_default_colorspace) \
    X(jpeg_destroy_compress) X(jpeg_destroy_decompress) X(jpeg_finish_compress) X(jpeg_finish_decompress) \
    X(jpeg_mem_dest) X(jpeg_mem_src) X(jpeg_read_header) X(jpeg_read_scanlines) X(jpeg_set_defaults) X(jpeg_set_quality) \
    X(jpeg_start_compress) X(jpeg_start_decompress) X(jpeg_std_error) X(jpeg_stdio_dest) X(jpeg_stdio_src) \
    X(jpeg_write_scanlines)
#define LAZY_JPEG_ENTRY(name) LAZY_ENTRY(lazy_lib_jpeg, name)
LAZY_JPEG(LAZY_JPEG_ENTRY)

// ---- PNG files ----
LAZY_GROUP(lazy_lib_png, "libpng", "libpng16.so.16")
#define LAZY_PNG(X) \
    X(png_create_info_struct) X(png_create_read_struct) X(png_create_write_struct) X(png_destroy_read_struct) \
    X(png_destroy_write_struct) X(png_error) X(png_get_channels) X(png_get_color_type) X(png_get_error_ptr) \
    X(png_get_image_height) X(png_get_image_width) X(png_get_io_ptr) X(png_get_rowbytes) X(png_get_valid) \
    X(png_read_end) X(png_read_image) X(png_read_info) X(png_read_update_info) X(png_set_expand_gray_1_2_4_to_8) \
    X(png_set_gray_to_rgb) X(png_set_IHDR) X(png_set_interlace_handling) X(png_set_palette_to_rgb) \
    X(png_set_read_fn) X(png_set_strip_16) X(png_set_tRNS_to_alpha) X(png_set_user_limits) X(png_set_write_fn) \
    X(png_sig_cmp) X(png_write_end) X(png_write_image) X(png_write_info)
#define LAZY_PNG_ENTRY(name) LAZY_ENTRY(lazy_lib_png, name)
LAZY_PNG(LAZY_PNG_ENTRY)

// ---- Hashes, ciphers and random numbers (Botan 2; C++ names) ----
LAZY_GROUP(lazy_lib_botan, "Botan", "libbotan-2.so.19")
#define LAZY_BOTAN(X) \
    X(_ZN5Botan11Cipher_Mode15create_or_throwERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEENS_10Cipher_DirES8_) \
    X(_ZN5Botan12HashFunction15create_or_throwERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_) \
    X(_ZN5Botan13ct_compare_u8EPKhS1_m) X(_ZN5Botan14AutoSeeded_RNG9randomizeEPhm) X(_ZN5Botan14AutoSeeded_RNGC1Em) \
    X(_ZN5Botan14AutoSeeded_RNGD1Ev) X(_ZN5Botan15allocate_memoryEmm) X(_ZN5Botan17deallocate_memoryEPvmm) \
    X(_ZN5Botan18SymmetricAlgorithm7set_keyEPKhm) \
    X(_ZN5Botan25MessageAuthenticationCode15create_or_throwERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_)
#define LAZY_BOTAN_ENTRY(name) LAZY_ENTRY(lazy_lib_botan, name)
LAZY_BOTAN(LAZY_BOTAN_ENTRY)

// ---- Fonts: FreeType renders glyphs, fontconfig lists the installed faces ----
LAZY_GROUP(lazy_lib_fonts, "the font libraries", "libfreetype.so.6", "libfontconfig.so.1")
#define LAZY_FONTS(X) \
    X(FT_Init_FreeType) X(FT_Done_FreeType) X(FT_New_Face) X(FT_Done_Face) X(FT_New_Memory_Face) X(FT_Select_Charmap) X(FT_Set_Pixel_Sizes) \
    X(FT_Get_Char_Index) X(FT_Load_Glyph) X(FT_Render_Glyph) X(FT_GlyphSlot_Oblique) X(FT_GlyphSlot_Embolden) \
    X(FcFontList) X(FcFontSetDestroy) X(FcObjectSetBuild) X(FcObjectSetDestroy) X(FcPatternCreate) \
    X(FcPatternDestroy) X(FcPatternGetString) X(FcPatternGetInteger) X(FcWeightToOpenType)
#define LAZY_FONTS_ENTRY(name) LAZY_ENTRY(lazy_lib_fonts, name)
LAZY_FONTS(LAZY_FONTS_ENTRY)
// ---- Printing: PDF pages (cairo) ----
LAZY_GROUP(lazy_lib_cairo, "cairo", "libcairo.so.2")
#define LAZY_CAIRO(X) \
    X(cairo_create) X(cairo_destroy) X(cairo_fill) X(cairo_get_source) X(cairo_image_surface_create) \
    X(cairo_image_surface_get_data) X(cairo_image_surface_get_stride) X(cairo_pattern_set_filter) \
    X(cairo_pdf_surface_create) X(cairo_pdf_surface_create_for_stream) X(cairo_pdf_surface_set_metadata) \
    X(cairo_rectangle) X(cairo_restore) X(cairo_save) X(cairo_scale) \
    X(cairo_set_source_surface) X(cairo_show_page) X(cairo_status) X(cairo_surface_destroy) \
    X(cairo_surface_finish) X(cairo_surface_flush) X(cairo_surface_mark_dirty) X(cairo_surface_status) \
    X(cairo_translate)
#define LAZY_CAIRO_ENTRY(name) LAZY_ENTRY(lazy_lib_cairo, name)
LAZY_CAIRO(LAZY_CAIRO_ENTRY)
// ---- Printing: the print system's destinations (libcups) ----
LAZY_GROUP(lazy_lib_cups, "libcups", "libcups.so.2")
#define LAZY_CUPS(X) \
    X(cupsCopyDestInfo) X(cupsFreeDestInfo) X(cupsFreeDests) X(cupsGetDestMediaBySize) X(cupsGetNamedDest)
#define LAZY_CUPS_ENTRY(name) LAZY_ENTRY(lazy_lib_cups, name)
LAZY_CUPS(LAZY_CUPS_ENTRY)
// ---- Printing: the desktop's print dialog (GTK 3) ----
LAZY_GROUP(lazy_lib_gtk, "GTK", "libglib-2.0.so.0", "libgobject-2.0.so.0", "libgdk-3.so.0", "libgtk-3.so.0")
#define LAZY_GTK(X) \
    X(g_free) X(g_filename_from_uri) X(g_filename_to_uri) X(g_object_unref) X(g_signal_connect_data) \
    X(gdk_display_get_default) X(gdk_set_allowed_backends) X(gdk_window_set_transient_for) \
    X(gdk_x11_window_foreign_new_for_display) X(gtk_dialog_response) X(gtk_dialog_run) X(gtk_disable_setlocale) \
    X(gtk_events_pending) X(gtk_init_check) X(gtk_main_iteration) X(gtk_page_setup_get_bottom_margin) \
    X(gtk_page_setup_get_left_margin) X(gtk_page_setup_get_orientation) X(gtk_page_setup_get_paper_height) \
    X(gtk_page_setup_get_paper_width) X(gtk_page_setup_get_right_margin) X(gtk_page_setup_get_top_margin) \
    X(gtk_print_settings_get) X(gtk_print_settings_get_n_copies) X(gtk_print_settings_get_page_ranges) \
    X(gtk_print_settings_get_print_pages) X(gtk_print_settings_get_resolution_x) \
    X(gtk_print_settings_get_resolution_y) X(gtk_print_settings_new) X(gtk_print_settings_set) \
    X(gtk_print_settings_set_n_copies) X(gtk_print_settings_set_printer) X(gtk_print_unix_dialog_get_page_setup) \
    X(gtk_print_unix_dialog_get_selected_printer) X(gtk_print_unix_dialog_get_settings) \
    X(gtk_print_unix_dialog_new) X(gtk_print_unix_dialog_set_current_page) \
    X(gtk_print_unix_dialog_set_embed_page_setup) X(gtk_print_unix_dialog_set_manual_capabilities) \
    X(gtk_print_unix_dialog_set_settings) X(gtk_print_unix_dialog_set_support_selection) X(gtk_printer_get_name) \
    X(gtk_printer_is_virtual) X(gtk_widget_destroy) X(gtk_widget_get_window) X(gtk_widget_realize) \
    X(g_dgettext) X(g_idle_add) X(g_timeout_add) \
    X(g_type_check_instance_is_a) X(gdk_x11_display_get_type)
#define LAZY_GTK_ENTRY(name) LAZY_ENTRY(lazy_lib_gtk, name)
LAZY_GTK(LAZY_GTK_ENTRY)
// ---- The spectrum transform (FFTW) ----
LAZY_GROUP(lazy_lib_fftw, "FFTW", "libfftw3.so.3")
#define LAZY_FFTW(X) X(fftw_destroy_plan) X(fftw_execute) X(fftw_free) X(fftw_malloc) X(fftw_plan_dft_r2c_1d)
#define LAZY_FFTW_ENTRY(name) LAZY_ENTRY(lazy_lib_fftw, name)
LAZY_FFTW(LAZY_FFTW_ENTRY)

// ---- Picking and 2D physics (ODE) ----
LAZY_GROUP(lazy_lib_ode, "ODE", "libode.so.8")
#define LAZY_ODE(X) \
    X(dAreConnected) X(dBodyAddForce) X(dBodyAddRelForce) X(dBodyCreate) X(dBodyDestroy) X(dBodyGetAngularVel) \
    X(dBodyGetData) X(dBodyGetForce) X(dBodyGetLinearVel) X(dBodyGetMass) X(dBodyGetNumJoints) X(dBodyGetPosition) \
    X(dBodyGetQuaternion) X(dBodyGetTorque) X(dBodySetAngularVel) X(dBodySetData) X(dBodySetGyroscopicMode) \
    X(dBodySetLinearVel) X(dBodySetMass) X(dBodySetQuaternion) X(dCloseODE) X(dCollide) X(dCreateBox) \
    X(dCreatePlane) X(dCreateRay) X(dCreateSphere) X(dCreateTriMesh) X(dGeomDestroy) X(dGeomGetBody) \
    X(dGeomGetClass) X(dGeomGetPosition) X(dGeomGetRotation) X(dGeomIsSpace) X(dGeomRaySet) \
    X(dGeomRaySetBackfaceCull) X(dGeomRaySetClosestHit) X(dGeomRaySetFirstContact) X(dGeomRaySetLength) \
    X(dGeomSetBody) X(dGeomSetPosition) X(dGeomSetQuaternion) X(dGeomTriMeshDataBuildSingle) \
    X(dGeomTriMeshDataCreate) X(dGeomTriMeshDataDestroy) X(dGeomTriMeshDataUpdate) X(dInitODE2) X(dJointAttach) \
    X(dJointCreateAMotor) X(dJointCreateContact) X(dJointCreateFixed) X(dJointCreateHinge) X(dJointCreatePlane2D) \
    X(dJointDestroy) X(dJointDisable) X(dJointEnable) X(dJointGroupCreate) X(dJointGroupDestroy) \
    X(dJointGroupEmpty) X(dJointSetAMotorAxis) X(dJointSetAMotorNumAxes) X(dJointSetAMotorParam) X(dJointSetFixed) \
    X(dJointSetHingeAnchor) X(dJointSetHingeAxis) X(dMassAdjust) X(dMassSetBox) X(dMassSetSphere) X(dMassSetZero) \
    X(dNormalize4) X(dSimpleSpaceCreate) X(dSpaceCollide) X(dSpaceCollide2) X(dSpaceDestroy) \
    X(dSweepAndPruneSpaceCreate) X(dWorldCreate) X(dWorldDestroy) X(dWorldSetCFM) \
    X(dWorldSetContactMaxCorrectingVel) X(dWorldSetContactSurfaceLayer) X(dWorldSetGravity) X(dWorldStep)
#define LAZY_ODE_ENTRY(name) LAZY_ENTRY(lazy_lib_ode, name)
LAZY_ODE(LAZY_ODE_ENTRY)
// ---- The window, its events, the cursor and sound devices (SDL2) ----
LAZY_GROUP(lazy_lib_sdl, "SDL2", "libSDL2-2.0.so.0")
#define LAZY_SDL(X) \
    X(SDL_CaptureMouse) X(SDL_CloseAudioDevice) X(SDL_CreateSystemCursor) X(SDL_CreateWindow) \
    X(SDL_DestroyWindow) X(SDL_FlushEvents) X(SDL_FreeCursor) X(SDL_GL_CreateContext) X(SDL_GL_DeleteContext) \
    X(SDL_GL_GetProcAddress) X(SDL_GL_MakeCurrent) X(SDL_GL_SetAttribute) X(SDL_GL_SetSwapInterval) \
    X(SDL_GL_SwapWindow) X(SDL_GetClipboardText) X(SDL_GetCurrentVideoDriver) X(SDL_GetDesktopDisplayMode) \
    X(SDL_GetDisplayMode) X(SDL_GetKeyboardState) X(SDL_GetModState) X(SDL_GetNumDisplayModes) X(SDL_GetTicks) \
    X(SDL_GetWindowBordersSize) X(SDL_GetWindowFlags) X(SDL_GetWindowFromID) X(SDL_GetWindowID) \
    X(SDL_GetWindowPosition) X(SDL_GetWindowSize) X(SDL_GetWindowTitle) X(SDL_GetWindowWMInfo) \
    X(SDL_InitSubSystem) X(SDL_LogSetOutputFunction) X(SDL_MaximizeWindow) X(SDL_MinimizeWindow) \
    X(SDL_OpenAudioDevice) X(SDL_PauseAudioDevice) X(SDL_PollEvent) X(SDL_PumpEvents) X(SDL_PushEvent) \
    X(SDL_QuitSubSystem) X(SDL_RegisterEvents) X(SDL_RestoreWindow) X(SDL_SetClipboardText) X(SDL_SetCursor) \
    X(SDL_SetHint) X(SDL_SetHintWithPriority) X(SDL_SetWindowBordered) X(SDL_SetWindowDisplayMode) \
    X(SDL_SetWindowFullscreen) X(SDL_SetWindowGrab) X(SDL_SetWindowMouseRect) X(SDL_SetWindowPosition) \
    X(SDL_SetWindowSize) X(SDL_SetWindowTitle) X(SDL_ShowCursor) X(SDL_ShowSimpleMessageBox) X(SDL_ShowWindow) \
    X(SDL_WaitEventTimeout) X(SDL_free) X(SDL_iconv_string)
#define LAZY_SDL_ENTRY(name) LAZY_ENTRY(lazy_lib_sdl, name)
LAZY_SDL(LAZY_SDL_ENTRY)

// ---- Raw input and the window colour on an X display (Xlib, XInput2) ----
LAZY_GROUP(lazy_lib_x11, "the X libraries", "libX11.so.6", "libXi.so.6")
#define LAZY_X11(X) \
    X(XClearWindow) X(XCloseDevice) X(XCloseDisplay) X(XFetchName) X(XFlush) X(XFree) X(XFreeEventData) X(XGetAtomName) \
    X(XGetClassHint) X(XGetEventData) X(XGetImage) X(XGetWindowAttributes) X(XIFreeDeviceInfo) X(XIGetProperty) X(XIQueryDevice) \
    X(XIQueryVersion) X(XISelectEvents) X(XInternAtom) X(XNextEvent) X(XOpenDevice) X(XOpenDisplay) \
    X(XPending) X(XQueryExtension) X(XSelectExtensionEvent) X(XSetErrorHandler) X(XSetWindowBackground) \
    X(XSync) X(XTranslateCoordinates)
#define LAZY_X11_ENTRY(name) LAZY_ENTRY(lazy_lib_x11, name)
LAZY_X11(LAZY_X11_ENTRY)
// ---- Sound files (libsndfile) ----
LAZY_GROUP(lazy_lib_sndfile, "libsndfile", "libsndfile.so.1")
#define LAZY_SNDFILE(X) X(sf_close) X(sf_open) X(sf_open_virtual) X(sf_readf_float) X(sf_readf_short) X(sf_seek) \
    X(sf_writef_short)
#define LAZY_SNDFILE_ENTRY(name) LAZY_ENTRY(lazy_lib_sndfile, name)
LAZY_SNDFILE(LAZY_SNDFILE_ENTRY)

// ---- Ogg streams and Vorbis sound (movies, recordings, streamed sounds) ----
LAZY_GROUP(lazy_lib_vorbis, "the Ogg Vorbis libraries", "libogg.so.0", "libvorbis.so.0", "libvorbisenc.so.2",
           "libvorbisfile.so.3")
#define LAZY_VORBIS(X) \
    X(ogg_page_bos) X(ogg_page_continued) X(ogg_page_eos) X(ogg_page_granulepos) X(ogg_page_packets) \
    X(ogg_page_serialno) X(ogg_stream_clear) X(ogg_stream_flush) X(ogg_stream_init) X(ogg_stream_packetin) \
    X(ogg_stream_packetout) X(ogg_stream_pagein) X(ogg_stream_pageout) X(ogg_stream_reset) X(ogg_sync_buffer) \
    X(ogg_sync_clear) X(ogg_sync_init) X(ogg_sync_pageout) X(ogg_sync_pageseek) X(ogg_sync_reset) \
    X(ogg_sync_wrote) X(ov_clear) X(ov_comment) X(ov_fopen) X(ov_info) X(ov_pcm_seek) X(ov_read) \
    X(ov_read_float) X(ov_serialnumber) X(ov_time_seek) X(ov_time_tell) X(ov_time_total) X(vorbis_analysis) \
    X(vorbis_analysis_blockout) X(vorbis_analysis_buffer) X(vorbis_analysis_headerout) X(vorbis_analysis_init) \
    X(vorbis_analysis_wrote) X(vorbis_bitrate_addblock) X(vorbis_bitrate_flushpacket) X(vorbis_block_clear) \
    X(vorbis_block_init) X(vorbis_comment_add_tag) X(vorbis_comment_clear) X(vorbis_comment_init) \
    X(vorbis_dsp_clear) X(vorbis_encode_init_vbr) X(vorbis_info_clear) X(vorbis_info_init) X(vorbis_synthesis) \
    X(vorbis_synthesis_blockin) X(vorbis_synthesis_headerin) X(vorbis_synthesis_init) X(vorbis_synthesis_pcmout) \
    X(vorbis_synthesis_read) X(vorbis_synthesis_restart)
#define LAZY_VORBIS_ENTRY(name) LAZY_ENTRY(lazy_lib_vorbis, name)
LAZY_VORBIS(LAZY_VORBIS_ENTRY)
// clang-format on
