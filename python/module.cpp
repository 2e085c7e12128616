// The Python module `defocara` (its extension, defocara._defocara): numpy
// arrays in and out, the GIL released while frames render, the command's
// failures as Python's exceptions and its warnings as Python's warnings.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <mutex>
#include <set>

#include "cli/base/error.h"
#include "cli/run/options.h"
#include "threads/pool.h"
#include "python/arrays.h"
#include "python/batch.h"
#include "python/docstrings.h"
#include "python/frame.h"
#include "python/module_path.h"
#include "python/sessions.h"
#include "python/settings.h"
#include "python/thickness.h"

namespace py = pybind11;

namespace dpy {
namespace {

std::optional<Sample> SampleOf(const py::dtype& t) {
    if (t.byteorder() == '>') return std::nullopt;  // not this machine's order
    const char kind = t.kind();
    const py::ssize_t size = t.itemsize();
    if (kind == 'u' && size == 1) return Sample::U8;
    if (kind == 'u' && size == 2) return Sample::U16;
    if (kind == 'f' && size == 2) return Sample::F16;
    if (kind == 'f' && size == 4) return Sample::F32;
    if (kind == 'f' && size == 8) return Sample::F64;
    return std::nullopt;
}

Strided Described(const py::array& a) {
    Strided s;
    s.data = static_cast<const uint8_t*>(a.data());
    s.sample = SampleOf(a.dtype());
    s.type_name = py::str(static_cast<py::handle>(a.dtype())).cast<std::string>();
    for (py::ssize_t i = 0; i < a.ndim(); ++i) {
        s.shape.push_back(int64_t(a.shape(i)));
        s.strides.push_back(int64_t(a.strides(i)));
    }
    return s;
}

// The sample type asked for as `dtype` (None: the image's).
Sample ResultSample(const py::object& dtype, Sample image) {
    if (dtype.is_none()) return image;
    const py::dtype t = py::dtype::from_args(dtype);
    const std::optional<Sample> s = SampleOf(t);
    if (!s) throw dcli::UsageError("dtype", py::str(static_cast<const py::handle&>(t)).cast<std::string>() + " is not uint8, uint16, float16, float32 or float64");
    return *s;
}

// The settings as the keyword arguments give them.
Settings SettingsOf(double focal_plane, double max_radius, std::optional<double> thickness, double bias, bool layered,
                    std::optional<Lens> lens, const py::object& scale, int threads, int bits, bool keep_nonfinite,
                    bool empty_far) {
    Settings s;
    s.sliders = {focal_plane, max_radius, thickness, bias};
    s.layered = layered;
    s.empty_far = empty_far;
    s.lens = std::move(lens);
    if (py::isinstance<py::str>(scale)) s.scale = ScaleText(scale.cast<std::string>());
    else s.scale = ScaleText(scale.cast<double>());
    s.threads = threads;
    s.bits = bits;
    s.keep_nonfinite = keep_nonfinite;
    CheckSettings(s);
    return s;
}

// What the command would have said on its error stream, said once a render.
class Warnings {
public:
    void Add(const std::string& text) {
        if (text.empty()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (said_.insert(text).second) order_.push_back(text);
    }
    // Said only where they were set to 0, as the command says it.
    void Nonfinite(size_t n, bool kept) {
        if (n && !kept)
            Add(std::to_string(n) + " colour sample" + (n == 1 ? " was" : "s were") +
                " not finite, set to 0 (keep_nonfinite=True passes them on)");
    }
    // As Python warnings, with the GIL held; a warning made an error throws.
    void Issue() const {
        for (const std::string& w : order_)
            if (PyErr_WarnEx(PyExc_RuntimeWarning, w.c_str(), 1) != 0) throw py::error_already_set();
    }

private:
    std::mutex mutex_;
    std::set<std::string> said_;
    std::vector<std::string> order_;
};

// The rendered picture handed to numpy as it lies: the array owns it.
py::array HandedOut(std::shared_ptr<kvhost::Image> image, Sample sample, int64_t channels) {
    const py::ssize_t b = py::ssize_t(SampleBytes(sample));
    // RGB reads R, G, B where they lie after the host's alpha; RGBA was
    // put in that order in place.
    const uint8_t* first = image->data() + (channels == 3 ? b : 0);
    const std::vector<py::ssize_t> shape = {image->height(), image->width(), py::ssize_t(channels)};
    const std::vector<py::ssize_t> strides = {py::ssize_t(image->row_bytes()), 4 * b, b};
    auto* owned = new std::shared_ptr<kvhost::Image>(std::move(image));
    const py::capsule owner(owned, [](void* p) { delete static_cast<std::shared_ptr<kvhost::Image>*>(p); });
    return py::array(py::dtype(SampleName(sample)), shape, strides, first, owner);
}

// A new array of `shape` in memory from the host's block cache: a batch's
// result (134 MB for 32 frames of 512 x 512 RGBA float) costs a page fault
// per page when its memory is fresh, faults the system takes one at a time
// however many workers write, while the cache hands back the pages of the
// last array of that size, already touched.
py::array CachedArray(Sample sample, const std::vector<py::ssize_t>& shape) {
    size_t bytes = SampleBytes(sample);
    for (const py::ssize_t n : shape) bytes *= size_t(n);
    auto* block = new kvhost::Block(bytes);
    const py::capsule owner(block, [](void* p) { delete static_cast<kvhost::Block*>(p); });
    return py::array(py::dtype(SampleName(sample)), shape, block->data(), owner);
}

std::string Small(int64_t w, int64_t h) {
    return "a frame of " + std::to_string(w) + "x" + std::to_string(h) +
           " pixels is too small to blur (the effect needs more than 4 pixels a side): it comes out unblurred";
}

// Set in a process forked from one that may have rendered (a data
// loader's workers): the host's pool of threads did not come along, so its
// renders keep to the calling thread.
std::atomic<bool> forked{false};

// A frame or a batch through the pool's sessions.
py::array RenderArrays(SessionPool& pool, const Settings& asked, const py::array& image, const py::array& depth,
                       const py::object& dtype) {
    Settings s = asked;
    if (forked.load()) s.threads = 1;
    const bool batch = image.ndim() == 4;
    const Frames f = ImageFrames(Described(image), batch);
    const Frames d = DepthFrames(Described(depth), f, batch);
    const Sample result = ResultSample(dtype, f.sample);
    const int bits = BitsFor(s, f.sample, result);
    const auto [w, h] = ScaledSize(s, f.w, f.h, "image");
    CheckMemory(f, bits);
    Warnings warnings;
    if (s.sliders.max_radius > 0 && !dcli::CanBlur(int(w), int(h))) warnings.Add(Small(w, h));

    // Only the result's own sample type on the host's bit depth is handed
    // out as it lies; anything else is made here, under the GIL.
    const bool as_it_lies = !batch && (bits == 8 ? result == Sample::U8 : result == Sample::F32);
    py::array out;
    if (batch) out = CachedArray(result, {f.n, h, w, f.c});
    else if (!as_it_lies) out = CachedArray(result, {h, w, f.c});
    if (batch && f.n == 0) return out;
    // Where frame i of the result goes: taken here, under the GIL (the
    // workers touch no Python object).
    uint8_t* const out_data = out ? static_cast<uint8_t*>(out.mutable_data()) : nullptr;
    auto target = [&](int64_t i) {
        const int64_t frame_bytes = h * w * f.c * int64_t(SampleBytes(result));
        return Packed(out_data + i * frame_bytes, result, h, w, f.c);
    };

    std::shared_ptr<kvhost::Image> rendered;
    bool finished = true;
    {
        py::gil_scoped_release unlocked;
        if (!batch) {
            const threads::Share on(s.threads);
            Taken seat(pool, 1);
            dcli::Session& session = *seat[0].session;
            ApplySliders(session, s.sliders, DefaultThickness(s.sliders, d, 0));
            session.host().SetThreads(s.threads);
            if (s.layered && !seat[0].layered) seat[0].layered = std::make_unique<dcli::layered::LayeredRenderer>();
            size_t nonfinite = 0;
            dcli::NamingFailures("", [&] {
                auto picture = HostImage(f, 0, bits, s.keep_nonfinite, &nonfinite, 0);
                // As it lies: RGBA made in place (RGB reads it as it is);
                // else written into the result.
                const bool in_place = as_it_lies && f.c == 4;
                RowsOut rows(as_it_lies && !in_place ? 0 : h, bits,
                             as_it_lies ? std::nullopt : std::optional<Target>(target(0)));
                Rendered r = RenderFrame(session, seat[0].layered.get(), s, std::move(picture), d, 0, "", 0, rows);
                warnings.Add(r.notice);
                rows.Finish(*r.image, 0);
                if (as_it_lies) rendered = std::move(r.image);
            });
            warnings.Nonfinite(nonfinite, s.keep_nonfinite);
        } else {
            const BatchPlan plan = PlanBatch(s.threads, f.n, FrameBytes(f, bits), forked.load());
            Taken seats(pool, size_t(plan.split.workers));
            const std::optional<double> thickness = DefaultThickness(s.sliders, d, 0);  // one for the whole batch
            for (size_t i = 0; i < seats.size(); ++i) {
                ApplySliders(*seats[i].session, s.sliders, thickness);
                seats[i].session->host().SetThreads(plan.here ? 1 : 0);
                if (s.layered && !seats[i].layered)
                    seats[i].layered = std::make_unique<dcli::layered::LayeredRenderer>();
            }
            std::atomic<size_t> nonfinite{0};
            struct Unshared {  // the share lives only as long as the batch
                Taken& seats;
                ~Unshared() {
                    for (size_t i = 0; i < seats.size(); ++i) seats[i].session->host().SetThreads(0);
                }
            } unshared{seats};
            finished = RunBatch(
                f.n, plan,
                [&](const std::atomic<int>& share) {
                    for (size_t i = 0; i < seats.size(); ++i) seats[i].session->host().ShareThreads(share);
                },
                [&](int worker, int64_t i) {
                    const std::string subject = "frame " + std::to_string(i);
                    dcli::NamingFailures(subject, [&] {
                        size_t bad = 0;
                        auto picture = HostImage(f, i, bits, s.keep_nonfinite, &bad, 0);
                        nonfinite += bad;
                        Seat& seat = seats[size_t(worker)];
                        RowsOut rows(h, bits, target(i));
                        Rendered r = RenderFrame(*seat.session, seat.layered.get(), s, std::move(picture), d, i,
                                                 subject, 0, rows);
                        warnings.Add(r.notice);
                        rows.Finish(*r.image, 0);
                    });
                },
                [] {
                    const py::gil_scoped_acquire locked;
                    return PyErr_CheckSignals() != 0;
                });
            warnings.Nonfinite(nonfinite.load(), s.keep_nonfinite);
        }
    }
    if (!finished) throw py::error_already_set();  // the interrupt, raised by the signal's handler
    warnings.Issue();
    return rendered ? HandedOut(std::move(rendered), result, f.c) : out;
}

py::tuple Probe(SessionPool& pool, const py::array& depth, int x, int y, const py::object& scale) {
    Settings s;
    s.scale = py::isinstance<py::str>(scale) ? ScaleText(scale.cast<std::string>()) : ScaleText(scale.cast<double>());
    const Frames d = DepthFrames(Described(depth), false);
    // A frame the scale leaves no row or column of is refused as a render
    // refuses it: the effect's readout takes a click just above such a
    // frame's block for its first row, which it does not have.
    ScaledSize(s, d.w, d.h, "depth");
    std::vector<std::string> lines;
    {
        py::gil_scoped_release unlocked;
        const int threads = forked.load() ? 1 : 0;
        const threads::Share on(threads);
        Taken seat(pool, 1);
        seat[0].session->host().SetThreads(threads);
        dcli::Picture pic;
        // The readout reads only the depth; the picture sizes the layer.
        pic.image = std::make_shared<kvhost::Image>(int(d.w), int(d.h), 8, kvhost::Image::Unfilled{});
        pic.depth = DepthValues(d, 0, 0);
        lines = dcli::ClickReadout(*seat[0].session, pic, x, y, dcli::ScaleOf(s.scale), false, "");
    }
    return py::make_tuple(lines.at(0), lines.at(1));
}

// The module's own sessions for render() and probe(): never destroyed (an
// exiting process's other statics may still be in use), set down when the
// interpreter exits.
SessionPool& DefaultPool() {
    static SessionPool* pool = new SessionPool(DefaultModulePath());
    return *pool;
}

class Renderer {
public:
    Renderer(Settings s, const std::optional<std::string>& module)
        : s_(std::move(s)), pool_(module ? *module : DefaultModulePath()) {
        // A module that does not load, and a slider out of the effect's
        // range, fail here rather than at the first frame.
        py::gil_scoped_release unlocked;
        Taken seat(pool_, 1);
        ApplySliders(*seat[0].session, s_.sliders, std::nullopt);
    }
    py::array Render(const py::array& image, const py::array& depth, const py::object& dtype) {
        return RenderArrays(pool_, s_, image, depth, dtype);
    }
    void Close() { pool_.Clear(); }
    const Settings& settings() const { return s_; }
    const std::string& module_path() const { return pool_.module_path(); }

private:
    Settings s_;
    SessionPool pool_;
};

}  // namespace
}  // namespace dpy

PYBIND11_MODULE(_defocara, m) {
    using namespace dpy;
    m.doc() = doc::kModule;
    m.attr("__version__") = DEFOCARA_VERSION_TEXT;

    // The command's usage errors are ValueError, its other failures RuntimeError.
    py::register_exception_translator([](std::exception_ptr e) {
        try {
            if (e) std::rethrow_exception(e);
        } catch (const dcli::Error& error) {
            PyErr_SetString(error.status() == dcli::kUsageFailure ? PyExc_ValueError : PyExc_RuntimeError,
                            error.what());
        }
    });

    py::class_<Lens>(m, "Lens", doc::kLens)
        .def(py::init([](double fstop, double focal_length, double sensor_width, std::string aperture,
                         std::optional<double> focus_distance, std::string depth_unit) {
                 Lens l{fstop, focal_length, sensor_width, std::move(aperture), focus_distance, std::move(depth_unit)};
                 CheckLens(l);
                 return l;
             }),
             py::arg("fstop"), py::arg("focal_length"), py::kw_only(), py::arg("sensor_width") = 36.0,
             py::arg("aperture") = "disc", py::arg("focus_distance") = py::none(), py::arg("depth_unit") = "m")
        .def_readonly("fstop", &Lens::fstop)
        .def_readonly("focal_length", &Lens::focal_length)
        .def_readonly("sensor_width", &Lens::sensor_width)
        .def_readonly("aperture", &Lens::aperture)
        .def_readonly("focus_distance", &Lens::focus_distance)
        .def_readonly("depth_unit", &Lens::depth_unit)
        .def("__repr__", [](const Lens& l) { return Described(l); });

    m.def(
        "render",
        [](const py::array& image, const py::array& depth, double focal_plane, double max_radius,
           std::optional<double> thickness, double bias, bool layered, std::optional<Lens> lens,
           const py::object& scale, int threads, int bits, bool keep_nonfinite, bool empty_far,
           const py::object& dtype) {
            const Settings s = SettingsOf(focal_plane, max_radius, thickness, bias, layered, std::move(lens), scale,
                                          threads, bits, keep_nonfinite, empty_far);
            return RenderArrays(DefaultPool(), s, image, depth, dtype);
        },
        doc::kRender, py::arg("image"), py::arg("depth"), py::kw_only(), py::arg("focal_plane"),
        py::arg("max_radius"), py::arg("thickness") = py::none(), py::arg("bias") = 50.0, py::arg("layered") = false,
        py::arg("lens") = py::none(), py::arg("scale") = 1, py::arg("threads") = 0, py::arg("bits") = 0,
        py::arg("keep_nonfinite") = false, py::arg("empty_far") = false, py::arg("dtype") = py::none());

    m.def(
        "probe",
        [](const py::array& depth, int x, int y, const py::object& scale) {
            return Probe(DefaultPool(), depth, x, y, scale);
        },
        doc::kProbe, py::arg("depth"), py::arg("x"), py::arg("y"), py::kw_only(), py::arg("scale") = 1);

    py::class_<Renderer>(m, "Renderer", doc::kRenderer)
        .def(py::init([](double focal_plane, double max_radius, std::optional<double> thickness, double bias,
                         bool layered, std::optional<Lens> lens, const py::object& scale, int threads, int bits,
                         bool keep_nonfinite, bool empty_far, const std::optional<std::string>& module) {
                 return std::make_unique<Renderer>(SettingsOf(focal_plane, max_radius, thickness, bias, layered,
                                                              std::move(lens), scale, threads, bits, keep_nonfinite,
                                                              empty_far),
                                                   module);
             }),
             py::kw_only(), py::arg("focal_plane"), py::arg("max_radius"), py::arg("thickness") = py::none(),
             py::arg("bias") = 50.0, py::arg("layered") = false, py::arg("lens") = py::none(), py::arg("scale") = 1,
             py::arg("threads") = 0, py::arg("bits") = 0, py::arg("keep_nonfinite") = false,
             py::arg("empty_far") = false, py::arg("module") = py::none())
        .def("render", &Renderer::Render, doc::kRendererRender, py::arg("image"), py::arg("depth"), py::kw_only(),
             py::arg("dtype") = py::none())
        .def("close", &Renderer::Close, doc::kRendererClose)
        .def("__enter__", [](Renderer& r) -> Renderer& { return r; })
        .def("__exit__", [](Renderer& r, const py::args&) { r.Close(); })
        .def_property_readonly("focal_plane", [](const Renderer& r) { return r.settings().sliders.focal_plane; })
        .def_property_readonly("max_radius", [](const Renderer& r) { return r.settings().sliders.max_radius; })
        .def_property_readonly("thickness", [](const Renderer& r) { return r.settings().sliders.thickness; })
        .def_property_readonly("bias", [](const Renderer& r) { return r.settings().sliders.bias; })
        .def_property_readonly("layered", [](const Renderer& r) { return r.settings().layered; })
        .def_property_readonly("lens", [](const Renderer& r) { return r.settings().lens; })
        .def_property_readonly("scale", [](const Renderer& r) { return r.settings().scale; })
        .def_property_readonly("threads", [](const Renderer& r) { return r.settings().threads; })
        .def_property_readonly("module", &Renderer::module_path);

    // Sessions set down while the interpreter still runs, not among the
    // process's last destructors.
    py::module_::import("atexit").attr("register")(py::cpp_function([] { DefaultPool().Clear(); }));
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function([] { forked.store(true); }));
}
