// Operations behind the module's "host" "math" import: glibc and the wasm libc disagree in the last bit
// of these functions, so the box asks the host and both backends give the same Math results.
#pragma once

enum qjsbox_math_op {
    QJSBOX_MATH_SIN,
    QJSBOX_MATH_COS,
    QJSBOX_MATH_TAN,
    QJSBOX_MATH_ASIN,
    QJSBOX_MATH_ACOS,
    QJSBOX_MATH_ATAN,
    QJSBOX_MATH_SINH,
    QJSBOX_MATH_COSH,
    QJSBOX_MATH_TANH,
    QJSBOX_MATH_ASINH,
    QJSBOX_MATH_ACOSH,
    QJSBOX_MATH_ATANH,
    QJSBOX_MATH_EXP,
    QJSBOX_MATH_EXPM1,
    QJSBOX_MATH_LOG,
    QJSBOX_MATH_LOG1P,
    QJSBOX_MATH_LOG2,
    QJSBOX_MATH_LOG10,
    QJSBOX_MATH_CBRT,
    QJSBOX_MATH_ATAN2,
    QJSBOX_MATH_POW,
    QJSBOX_MATH_HYPOT,
};
