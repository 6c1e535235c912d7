// libjpeg's errors as a jump back to the caller: a failure returns through
// setjmp(back) instead of ending the process, and warnings (a short file
// among them) print nothing. Shared by the image files and the webcam's
// Motion-JPEG frames.
#pragma once
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>

struct jpeg_guard {
    jpeg_error_mgr manager;
    jmp_buf back;
};

inline void jpeg_guard_fail(j_common_ptr info)
{
    longjmp(reinterpret_cast<jpeg_guard *>(info->err)->back, 1);
}

inline void jpeg_guard_quiet(j_common_ptr) {}

// The error manager to set as cinfo.err; setjmp(guard->back) before any call.
inline jpeg_error_mgr *jpeg_guard_init(jpeg_guard *guard)
{
    jpeg_error_mgr *m = jpeg_std_error(&guard->manager);
    m->error_exit = jpeg_guard_fail;
    m->output_message = jpeg_guard_quiet;
    return m;
}
