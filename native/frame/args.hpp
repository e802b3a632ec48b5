// Declarative argument binding for module-level functions.
//
// A function describes its parameters once, in a signature table:
//
//     constexpr frame::Param kParams[] = {
//         {"ranks", frame::Kind::Typed, &velbrik::kCSRMatrix},
//         {"auc", frame::Kind::FltVec},
//         {"num_threads", frame::Kind::Int},
//         {"verbose", frame::Kind::Bool, nullptr, frame::Default::False},
//     };
//     constexpr frame::Signature kSig{"calculate_auc_from_rank", kParams};
//
// and `frame::Args<kSig> a; if (!a.bind(args, nargs, kwnames)) return nullptr;`
// then binds positional and keyword arguments, converts scalars, accepts
// buffers and tests typed objects, raising the same exceptions for every
// function.  The function reads its arguments by name, resolved against the
// table at compile time, with the C++ type the parameter's kind gives:
//
//     const int num_threads = a.get<"num_threads">();
//     const CSRMatrix *ranks = a.get<"ranks", CSRMatrix>();
//
// A name the table does not have, or a typed object read as another type,
// does not compile; inserting a parameter moves nothing.  Buffer views are
// released when the Args go out of scope.  A successful bind clears the
// calling thread's failure record (frame/failure.hpp): the call that follows
// starts a new one.
//
// The same table gives the first line of the function's docstring, at
// compile time (frame::Doc below):
//
//     calculate_auc_from_rank(CSRMatrix ranks, flt[::1] auc, int num_threads, bool verbose=False)
#pragma once

#include "frame/compat.hpp"

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "frame/buffer.hpp"
#include "frame/failure.hpp"

namespace frame {

enum class Kind : std::uint8_t {
    Object,  // passed through unchanged
    Int,     // 32-bit signed integer
    Long,    // signed integer of the platform's long (64 bits on LP64)
    U64,     // unsigned 64-bit integer
    Double,  // 64-bit float
    Bool,    // truth value
    IntVec,  // int[::1]
    FltVec,  // flt[::1]
    FltMat,  // flt[:, ::1]
    DblMat,  // double[:, ::1]
    Typed,   // instance of a given extension type (or a subclass)
};

enum class Default : std::uint8_t { Required, False, None };

// An extension type a parameter expects: its name in docstrings, and where
// the module keeps the type once it has bound it.
struct TypeRef {
    const char *name;
    PyTypeObject *const *type;
};

// The TypeRef of the C++ layout T, for the compile-time test that a typed
// parameter is read as the type it names (specialised where T is declared).
template <class T>
inline constexpr const TypeRef *type_ref = nullptr;

struct Param {
    const char *name;
    Kind kind;
    const TypeRef *type = nullptr;         // Kind::Typed: the expected type
    Default fallback = Default::Required;  // optional parameters come last
    bool none_ok = false;                  // arrays/typed objects that give None a meaning
};

struct Signature {
    const char *name;  // function name used in messages
    std::span<const Param> params;
    bool exact = false;  // count messages say "exactly" (callables without optional parameters)

    constexpr Py_ssize_t required() const {
        Py_ssize_t n = 0;
        for (const Param &p : params) n += (p.fallback == Default::Required);
        return n;
    }
};

// ---------------------------------------------------------------------------
// Docstrings

namespace detail {

// Appends `s` at out[at] (out may be null: only counted); returns the new end.
constexpr std::size_t put(char *out, std::size_t at, const char *s) {
    for (; *s != '\0'; ++s, ++at)
        if (out != nullptr) out[at] = *s;
    return at;
}

// How a parameter's kind reads before its name ("" for plain objects).
constexpr const char *kind_prefix(const Param &p) {
    switch (p.kind) {
        case Kind::Int: return "int ";
        case Kind::Long: return "long ";
        case Kind::U64: return "unsigned long long ";
        case Kind::Double: return "double ";
        case Kind::Bool: return "bool ";
        case Kind::IntVec: return "int[::1] ";
        case Kind::FltVec: return "flt[::1] ";
        case Kind::FltMat: return "flt[:, ::1] ";
        case Kind::DblMat: return "double[:, ::1] ";
        default: return "";
    }
}

// "[owner.]name([self, ]<kind> <param>[=<default>], ...)", then a newline
// and `rest` unless it is null, written at out (or only counted); returns
// the length.
constexpr std::size_t write_doc(char *out, const char *owner, const Signature &sig, const char *rest) {
    std::size_t at = 0;
    if (owner != nullptr) at = put(out, put(out, at, owner), ".");
    at = put(out, put(out, at, sig.name), "(");
    bool first = true;
    if (owner != nullptr) {
        at = put(out, at, "self");
        first = false;
    }
    for (const Param &p : sig.params) {
        if (!first) at = put(out, at, ", ");
        first = false;
        if (p.kind == Kind::Typed) at = put(out, put(out, at, p.type->name), " ");
        at = put(out, put(out, at, kind_prefix(p)), p.name);
        if (p.fallback == Default::False) at = put(out, at, "=False");
        if (p.fallback == Default::None) at = put(out, at, "=None");
    }
    at = put(out, at, ")");
    if (rest != nullptr) at = put(out, put(out, at, "\n"), rest);
    return at;
}

}  // namespace detail

// The docstring of a callable bound by `Sig`: its signature line, then, on
// the lines after it, `Rest` (normally a blank line and prose).  `Owner`
// names the class of a method, whose line reads "Owner.name(self, ...)".
template <const Signature &Sig, const char *Rest = nullptr, const char *Owner = nullptr>
struct Doc {
    static constexpr std::size_t kLength = detail::write_doc(nullptr, Owner, Sig, Rest);
    static constexpr std::array<char, kLength + 1> kText = [] {
        std::array<char, kLength + 1> text{};
        detail::write_doc(text.data(), Owner, Sig, Rest);
        return text;
    }();
    static constexpr const char *text() { return kText.data(); }
};

// A contiguous vector or row-major matrix of the caller's memory.
template <class T>
struct Vec {
    T *data = nullptr;
    Py_ssize_t size = 0;
    T &operator[](Py_ssize_t i) const { return data[i]; }
};

template <class T>
struct Mat {
    T *data = nullptr;
    Py_ssize_t rows = 0, cols = 0;
};

inline constexpr int kMaxParams = 24;

namespace detail {

// ---------------------------------------------------------------------------
// Messages of argument binding

inline void raise_count(const char *fn, bool exact, Py_ssize_t lo, Py_ssize_t hi, Py_ssize_t given) {
    const char *more_or_less;
    Py_ssize_t expected;
    if (given < lo) {
        expected = lo;
        more_or_less = "at least";
    } else {
        expected = hi;
        more_or_less = "at most";
    }
    if (exact) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", fn, more_or_less,
                 expected, (expected == 1) ? "" : "s", given);
}

inline bool name_is(PyObject *key, const char *name) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

// ---------------------------------------------------------------------------
// Scalar conversions

// The object as a Python int (new reference): ints as they are, anything
// else through its type's integer conversion.
inline PyObject *as_pylong(PyObject *obj) {
    if (PyLong_Check(obj)) return Py_NewRef(obj);
    PyNumberMethods *nb = Py_TYPE(obj)->tp_as_number;
    if (nb == nullptr || nb->nb_int == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    PyObject *num = nb->nb_int(obj);
    if (num != nullptr && !PyLong_Check(num)) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(num)->tp_name);
        Py_CLEAR(num);
    }
    return num;
}

inline bool to_int(PyObject *obj, int *out) {
    PyObject *num = as_pylong(obj);
    if (num == nullptr) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(num, &overflow);
    Py_DECREF(num);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || v < INT_MIN || v > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

// As to_int, for the width of the platform's long.
inline bool to_long(PyObject *obj, long *out) {
    PyObject *num = as_pylong(obj);
    if (num == nullptr) return false;
    long v = PyLong_AsLong(num);  // OverflowError outside the range of long
    Py_DECREF(num);
    if (v == -1 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

// A Python int in [0, 2^64) (OverflowError outside it).
inline bool to_u64(PyObject *obj, unsigned long long *out) {
    PyObject *num = as_pylong(obj);
    if (num == nullptr) return false;
    const unsigned long long v = PyLong_AsUnsignedLongLong(num);
    Py_DECREF(num);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

inline bool to_double(PyObject *obj, double *out) {
    double v = PyFloat_CheckExact(obj) ? PyFloat_AS_DOUBLE(obj) : PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

inline bool to_bool(PyObject *obj, bool *out) {
    if (obj == Py_True || obj == Py_False || obj == Py_None) {
        *out = (obj == Py_True);
        return true;
    }
    int t = PyObject_IsTrue(obj);
    if (t < 0) return false;
    *out = (t != 0);
    return true;
}

}  // namespace detail

// The converted arguments of one call.  Holds buffer views until destroyed.
class Bound {
  public:
    Bound() = default;
    Bound(const Bound &) = delete;
    Bound &operator=(const Bound &) = delete;
    ~Bound() {
        for (int i = 0; i < n_; ++i)
            if (slots_[i].has_view) PyBuffer_Release(&slots_[i].view);
    }

    // Binds args/kwnames (vectorcall convention) to `sig`.  Returns false with
    // an exception set when the call is refused.
    bool bind(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
        const auto &params = sig.params;
        const Py_ssize_t nparams = static_cast<Py_ssize_t>(params.size());
        const Py_ssize_t nreq = sig.required();
        n_ = static_cast<int>(nparams);
        PyObject *values[kMaxParams] = {};

        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        if (nargs > nparams || (nkw == 0 && nargs < nreq)) {
            detail::raise_count(sig.name, sig.exact, nreq, nparams, nargs);
            return false;
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
        if (nkw > 0) {
            PyObject *const *kwvalues = args + nargs;
            Py_ssize_t left = nkw;
            // Parameters after the positional ones, in signature order.
            for (Py_ssize_t i = nargs; i < nparams; ++i) {
                if (params[i].fallback != Default::Required && left == 0) break;
                for (Py_ssize_t k = 0; k < nkw; ++k) {
                    if (detail::name_is(PyTuple_GET_ITEM(kwnames, k), params[i].name)) {
                        values[i] = kwvalues[k];
                        --left;
                        break;
                    }
                }
                if (values[i] == nullptr && params[i].fallback == Default::Required) {
                    detail::raise_count(sig.name, sig.exact, nreq, nparams, i);
                    return false;
                }
            }
            // Keywords not consumed above: strings only, no repeats, no strangers.
            if (left > 0) {
                for (Py_ssize_t k = 0; k < nkw; ++k) {
                    PyObject *key = PyTuple_GET_ITEM(kwnames, k);
                    if (!PyUnicode_Check(key)) {
                        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
                        return false;
                    }
                    Py_ssize_t j = 0;
                    while (j < nparams && !detail::name_is(key, params[j].name)) ++j;
                    if (j < nargs) {
                        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.name,
                                     key);
                        return false;
                    }
                    if (j == nparams) {
                        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
                        return false;
                    }
                }
            }
        }
        for (Py_ssize_t i = 0; i < nparams; ++i) {
            if (values[i] == nullptr) values[i] = (params[i].fallback == Default::False) ? Py_False : Py_None;
            slots_[i].obj = values[i];
        }
        // Conversions, in signature order.
        for (Py_ssize_t i = 0; i < nparams; ++i) {
            Slot &s = slots_[i];
            bool ok = true;
            switch (params[i].kind) {
                case Kind::Int: ok = detail::to_int(s.obj, &s.i); break;
                case Kind::Long: ok = detail::to_long(s.obj, &s.l); break;
                case Kind::U64: ok = detail::to_u64(s.obj, &s.u); break;
                case Kind::Double: ok = detail::to_double(s.obj, &s.d); break;
                case Kind::Bool: ok = detail::to_bool(s.obj, &s.b); break;
                case Kind::IntVec:
                case Kind::FltVec:
                case Kind::FltMat:
                case Kind::DblMat:
                    if (s.obj == Py_None) break;  // refused or allowed below
                    ok = accept_buffer(s.obj, &s.view,
                                       params[i].kind == Kind::FltMat || params[i].kind == Kind::DblMat ? 2 : 1,
                                       params[i].kind == Kind::IntVec   ? Element::Int
                                       : params[i].kind == Kind::DblMat ? Element::Dbl
                                                                        : Element::Flt);
                    s.has_view = ok;
                    break;
                default: break;
            }
            if (!ok) return false;
        }
        // Typed objects and None, in signature order, after every conversion.
        for (Py_ssize_t i = 0; i < nparams; ++i) {
            const Param &p = params[i];
            PyObject *obj = slots_[i].obj;
            const bool checked = p.kind == Kind::Typed || p.kind == Kind::IntVec || p.kind == Kind::FltVec ||
                                 p.kind == Kind::FltMat || p.kind == Kind::DblMat;
            if (!checked) continue;
            if (obj == Py_None) {
                if (p.none_ok) continue;
                PyErr_Format(PyExc_TypeError, "Argument '%.200s' must not be None", p.name);
                return false;
            }
            if (p.kind == Kind::Typed && !PyObject_TypeCheck(obj, *p.type->type)) {
                PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                             p.name, (*p.type->type)->tp_name, Py_TYPE(obj)->tp_name);
                return false;
            }
        }
        // The call starts: its failure record describes this call only.
        failure::clear();
        return true;
    }

    // The same for the (args tuple, kwargs dict) convention of tp_init.
    bool bind(const Signature &sig, PyObject *args, PyObject *kwds) {
        const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        const Py_ssize_t nkw = kwds ? PyDict_GET_SIZE(kwds) : 0;
        if (nargs + nkw > 4 * kMaxParams) {  // far too many either way
            detail::raise_count(sig.name, sig.exact, sig.required(), static_cast<Py_ssize_t>(sig.params.size()), nargs);
            return false;
        }
        PyObject *flat[4 * kMaxParams];
        for (Py_ssize_t i = 0; i < nargs; ++i) flat[i] = PyTuple_GET_ITEM(args, i);
        PyObject *kwnames = nullptr;
        if (nkw > 0) {
            kwnames = PyTuple_New(nkw);
            if (kwnames == nullptr) return false;
            Py_ssize_t pos = 0, k = 0;
            PyObject *key, *value;
            while (PyDict_Next(kwds, &pos, &key, &value)) {
                PyTuple_SET_ITEM(kwnames, k, Py_NewRef(key));
                flat[nargs + k] = value;
                ++k;
            }
        }
        bool ok = bind(sig, flat, nargs, kwnames);
        Py_XDECREF(kwnames);
        return ok;
    }

  protected:
    // By position, for Args (by name) and for tables that generate both a
    // signature and the loop that reads it (Args::*_at).
    PyObject *object(int i) const { return slots_[i].obj; }
    int integer(int i) const { return slots_[i].i; }
    long long_integer(int i) const { return slots_[i].l; }
    unsigned long long u64(int i) const { return slots_[i].u; }
    double real(int i) const { return slots_[i].d; }
    bool flag(int i) const { return slots_[i].b; }
    bool is_none(int i) const { return slots_[i].obj == Py_None; }
    template <class T>
    T *typed(int i) const {
        return reinterpret_cast<T *>(slots_[i].obj);
    }

    Vec<std::int32_t> ints(int i) const { return vec<std::int32_t>(i); }
    Vec<float> floats(int i) const { return vec<float>(i); }
    Mat<float> matrix(int i) const { return mat<float>(i); }
    Mat<double> doubles(int i) const { return mat<double>(i); }
    template <class T>
    Mat<T> mat(int i) const {
        const Py_buffer &v = slots_[i].view;
        if (!slots_[i].has_view) return {};
        return {static_cast<T *>(v.buf), v.shape[0], v.shape[1]};
    }
    // The view itself, for objects that keep it beyond the call.
    Py_buffer *take_view(int i) {
        if (!slots_[i].has_view) return nullptr;
        slots_[i].has_view = false;
        return &slots_[i].view;
    }

    template <class T>
    Vec<T> vec(int i) const {
        const Py_buffer &v = slots_[i].view;
        if (!slots_[i].has_view) return {};
        return {static_cast<T *>(v.buf), v.shape[0]};
    }

    struct Slot {
        PyObject *obj = nullptr;
        Py_buffer view{};
        bool has_view = false;
        int i = 0;
        long l = 0;
        unsigned long long u = 0;
        double d = 0.0;
        bool b = false;
    };

  private:
    Slot slots_[kMaxParams];
    int n_ = 0;
};

// A parameter name as a template argument: the text of a string literal.
template <std::size_t N>
struct Name {
    char text[N];
    consteval Name(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};

namespace detail {

constexpr bool same_text(const char *a, const char *b) {
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

// Position of the parameter `name` in `sig`, or -1.
constexpr int index_of(const Signature &sig, const char *name) {
    for (std::size_t i = 0; i < sig.params.size(); ++i)
        if (same_text(sig.params[i].name, name)) return static_cast<int>(i);
    return -1;
}

}  // namespace detail

// The converted arguments of one call of the function whose table is `Sig`,
// read by name.
template <const Signature &Sig>
class Args : public Bound {
  public:
    // Binds args/kwnames (vectorcall convention), or the (args, kwargs) pair
    // of tp_init; false with an exception set when the call is refused.
    bool bind(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
        return Bound::bind(Sig, args, nargs, kwnames);
    }
    bool bind(PyObject *args, PyObject *kwds) { return Bound::bind(Sig, args, kwds); }

    // Position of parameter N in the table; a name it lacks does not compile.
    template <Name N>
    static consteval int index() {
        constexpr int i = detail::index_of(Sig, N.text);
        static_assert(i >= 0, "the signature has no parameter of this name");
        return i;
    }

    // Parameter N as its kind gives it: int, long, unsigned long long,
    // double, bool, Vec<std::int32_t>, Vec<float>, Mat<float>, Mat<double>, or the object
    // itself (PyObject *) for untyped parameters.  An array given as None (a
    // parameter that allows it) reads as empty.
    template <Name N>
    auto get() const {
        constexpr int i = index<N>();
        constexpr Kind kind = Sig.params[i].kind;
        static_assert(kind != Kind::Typed, "read a typed object as get<name, Type>()");
        if constexpr (kind == Kind::Int)
            return integer(i);
        else if constexpr (kind == Kind::Long)
            return long_integer(i);
        else if constexpr (kind == Kind::U64)
            return u64(i);
        else if constexpr (kind == Kind::Double)
            return real(i);
        else if constexpr (kind == Kind::Bool)
            return flag(i);
        else if constexpr (kind == Kind::IntVec)
            return ints(i);
        else if constexpr (kind == Kind::FltVec)
            return floats(i);
        else if constexpr (kind == Kind::FltMat)
            return matrix(i);
        else if constexpr (kind == Kind::DblMat)
            return doubles(i);
        else
            return object(i);
    }

    // Typed-object parameter N as the layout T it names (nullptr for None,
    // where the parameter allows None).
    template <Name N, class T>
    T *get() const {
        constexpr int i = index<N>();
        static_assert(Sig.params[i].kind == Kind::Typed && Sig.params[i].type == type_ref<T>,
                      "the parameter is not an object of this type");
        return Bound::is_none(i) ? nullptr : typed<T>(i);
    }

    // Parameter N as the caller gave it (after conversion of its kind).
    template <Name N>
    PyObject *given() const {
        return object(index<N>());
    }

    // Whether parameter N was given as None.
    template <Name N>
    bool is_none() const {
        return Bound::is_none(index<N>());
    }

    // By position, for loops over a table that generated this signature too
    // (the position of an entry of that table is its parameter's).
    Vec<float> floats_at(int i) const { return floats(i); }
    Mat<float> matrix_at(int i) const { return matrix(i); }
    bool is_none_at(int i) const { return Bound::is_none(i); }
    Py_buffer *take_view_at(int i) { return take_view(i); }
};

}  // namespace frame
