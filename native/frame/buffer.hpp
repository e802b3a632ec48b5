// Acceptance of the caller's arrays through the buffer interface: one
// reading of element formats for every array a module takes, whether bound
// as an argument, held by a type or returned by a call into Python.
#pragma once

#include "frame/compat.hpp"

#include <cstddef>
#include <cstdint>

namespace frame {

// The elements an array may hold, by the name its messages use.
enum class Element : std::uint8_t {
    Flt,   // 'flt': float32
    Int,   // 'int': signed 32-bit integer
    UInt,  // 'unsigned int': unsigned 32-bit integer
    Dbl,   // 'double': float64
};

namespace detail {

inline const char *element_name(Element e) {
    switch (e) {
        case Element::Flt: return "flt";
        case Element::Int: return "int";
        case Element::Dbl: return "double";
        default: return "unsigned int";
    }
}

// The size in bytes of one element.
inline Py_ssize_t element_size(Element e) { return e == Element::Dbl ? 8 : 4; }

// How an element code reads in the dtype-mismatch message.
inline const char *describe_code(const char *fmt) {
    switch (*fmt) {
        case '?': return "'bool'";
        case 'c': return "'char'";
        case 'b': return "'signed char'";
        case 'B': return "'unsigned char'";
        case 'h': return "'short'";
        case 'H': return "'unsigned short'";
        case 'i': return "'int'";
        case 'I': return "'unsigned int'";
        case 'l': return "'long'";
        case 'L': return "'unsigned long'";
        case 'q': return "'long long'";
        case 'Q': return "'unsigned long long'";
        case 'f': return "'float'";
        case 'd': return "'double'";
        case 'g': return "'long double'";
        case 'Z':
            switch (fmt[1]) {
                case 'f': return "'complex float'";
                case 'd': return "'complex double'";
                case 'g': return "'complex long double'";
                default: return "unparsable format string";
            }
        case 'T': return (fmt[1] == '{') ? "a struct" : "unparsable format string";
        case 'O': return "Python object";
        case 'P': return "a pointer";
        case 's':
        case 'p': return "a string";
        case '\0': return "end";
        default: return "unparsable format string";
    }
}

// Checks the element format against `expected`: one element of the expected
// kind, in native or little-endian order.
inline bool check_format(const char *fmt, Element expected) {
    if (fmt == nullptr) fmt = "B";
    switch (*fmt) {
        case '>':
        case '!':
            PyErr_SetString(PyExc_ValueError, "Big-endian buffer not supported on little-endian compiler");
            return false;
        case '@':
        case '=':
        case '<': ++fmt; break;
        default: break;
    }
    bool ok;
    switch (expected) {
        case Element::Flt: ok = (fmt[0] == 'f'); break;
        case Element::Int: ok = (fmt[0] == 'i') || (fmt[0] == 'l' && sizeof(long) == 4); break;
        case Element::Dbl: ok = (fmt[0] == 'd'); break;
        default: ok = (fmt[0] == 'I') || (fmt[0] == 'L' && sizeof(unsigned long) == 4); break;
    }
    if (ok && fmt[1] != '\0') ok = false;  // a single element, nothing after it
    if (!ok) {
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'", element_name(expected),
                     "'", describe_code(fmt));
        return false;
    }
    return true;
}

}  // namespace detail

// Requests a writable C-contiguous buffer and validates it as an array of
// `ndim` dimensions of `element`s.  On failure the view is released
// and an exception set.
inline bool accept_buffer(PyObject *obj, Py_buffer *view, int ndim, Element element) {
    if (PyObject_GetBuffer(obj, view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE) < 0) return false;
    if (view->ndim != ndim) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", ndim, view->ndim);
    } else if (!detail::check_format(view->format, element)) {
        // message set
    } else if (view->itemsize != detail::element_size(element)) {
        PyErr_Format(PyExc_ValueError, "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                     static_cast<size_t>(view->itemsize), view->itemsize > 1 ? "s" : "", detail::element_name(element),
                     static_cast<size_t>(detail::element_size(element)), "s");
    } else {
        // Dense row-major; dimensions of extent 0 or 1 may have any stride,
        // and an empty buffer is accepted whatever its strides.
        bool dense = true;
        if (view->strides != nullptr && view->len != 0) {
            Py_ssize_t expect = view->itemsize;
            for (int d = ndim - 1; d >= 0; --d) {
                if (view->shape[d] > 1 && view->strides[d] != expect) dense = false;
                expect *= view->shape[d];
            }
        }
        if (dense) return true;
        PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
    }
    PyBuffer_Release(view);
    return false;
}

}  // namespace frame
