// Reading for the package: a file opened by the tool's reader and its
// blocks cut as the tool cuts them; samples in memory cut by the same
// cutter. Samples leave as NumPy arrays that own them (no copy).
#include <fcntl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "input/block_source.hpp"
#include "input/open_audio.hpp"
#include "rules/blocks.hpp"

namespace py = pybind11;

namespace korvane_detect::bindings {
namespace {

// The one entry by which the package opens a file: the tool's rule for
// which library reads it. A name is a name, never standard input.
std::unique_ptr<SoundReader> open_input(const std::string& path) {
  return open_audio(path == "-" ? "./-" : path, OpenOptions{});
}

// A path as Python's file-system encoding gives it. A NUL byte would cut
// the name short and open another file.
std::string path_bytes(const py::bytes& path) {
  std::string text = path;
  if (text.find('\0') != std::string::npos) {
    throw AudioError("cannot open: embedded null byte");
  }
  return text;
}

py::array_t<double> as_array(Samples&& samples) {
  auto* owned = new Samples(std::move(samples));
  py::capsule free_when_done(owned, [](void* p) { delete static_cast<Samples*>(p); });
  return py::array_t<double>(static_cast<py::ssize_t>(owned->size()), owned->data(),
                             free_when_done);
}

py::object optional_frames(long long frames) {
  return frames < 0 ? py::object(py::none()) : py::object(py::int_(frames));
}

py::tuple block_tuple(Block& b) {
  return py::make_tuple(b.index, b.start, b.end, b.partial, b.channel,
                        as_array(std::move(b.samples)));
}

// An opened file. Closed explicitly or when collected.
class Reader {
 public:
  explicit Reader(const py::bytes& path) {
    const std::string name = path_bytes(path);
    py::gil_scoped_release unlocked;
    reader_ = open_input(name);
  }

  SoundReader& get() {
    if (!reader_) throw AudioError("the file is closed");
    return *reader_;
  }
  void close() {
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> hold(busy_);
    reader_.reset();
  }
  bool open() const { return reader_ != nullptr; }

  // Held while the reader reads without the interpreter lock, so that
  // another thread's read or close of the same file waits for it.
  std::mutex busy_;

  // `count` frames from `start` at most (fewer at the end); `channel` as
  // SoundReader::read takes it.
  py::array_t<double> read(long long start, long long count, int channel) {
    Samples out;
    {
      py::gil_scoped_release unlocked;
      std::lock_guard<std::mutex> hold(busy_);
      SoundReader& r = get();
      if (start != position_) r.seek(start);
      position_ = start;
      long long got = 0;
      while (got < count) {
        const long long n = r.read(out, count - got, channel);
        if (n == 0) break;
        got += n;
      }
      position_ += got;
    }
    return as_array(std::move(out));
  }

 private:
  std::unique_ptr<SoundReader> reader_;
  long long position_ = 0;
};

// The blocks of an opened file, as korvane-detect reads them.
class FileBlocks {
 public:
  FileBlocks(Reader& reader, long long length, long long hop, bool whole, int channel,
             long long first, long long limit)
      : reader_(reader),
        source_(reader.get(), plan_of(length, hop, whole), channel, first, limit) {}

  py::object next() {
    Block block;
    bool got;
    {
      py::gil_scoped_release unlocked;
      std::lock_guard<std::mutex> hold(reader_.busy_);
      // The source reads through the reader: not once it is closed.
      if (!reader_.open()) throw AudioError("the file is closed");
      got = source_.next(block);
    }
    if (!got) throw py::stop_iteration();
    return block_tuple(block);
  }

 private:
  Reader& reader_;  // kept alive by the Python object
  BlockSource source_;
};

// Samples in memory, pushed by the caller and cut into the same blocks.
class Cutter {
 public:
  Cutter(long long length, long long hop, bool whole, long long first, long long limit,
         int channels)
      : cutter_(plan_of(length, hop, whole), first, limit, channels),
        width_(channels > 0 ? channels : 1) {}

  void push(const py::array_t<double, py::array::c_style | py::array::forcecast>& frames) {
    if (frames.ndim() == 0 || frames.size() % width_ != 0) {
      throw std::invalid_argument("frames must hold whole frames");
    }
    cutter_.push(frames.data(), static_cast<size_t>(frames.size() / width_));
  }

  py::object next() {
    Block block;
    if (!cutter_.next(block)) return py::none();
    return block_tuple(block);
  }

  BlockCutter cutter_;
  py::ssize_t width_;
};

}  // namespace

void bind_reading(py::module_& m) {
  m.attr("EACH_CHANNEL") = kEachChannel;

  py::class_<Reader>(m, "Reader", "A sound file opened as korvane-detect opens it.")
      .def(py::init<const py::bytes&>(), py::arg("path"))
      .def_property_readonly("samplerate", [](Reader& r) { return r.get().info().samplerate; })
      .def_property_readonly("channels", [](Reader& r) { return r.get().info().channels; })
      .def_property_readonly("frames",
                             [](Reader& r) { return optional_frames(r.get().info().frames); })
      .def_property_readonly("seekable", [](Reader& r) { return r.get().info().seekable; })
      .def_property_readonly("exact_seek", [](Reader& r) { return r.get().info().exact_seek; })
      .def_property_readonly("format", [](Reader& r) { return r.get().info().format; })
      .def_property_readonly("truncation",
                             [](Reader& r) {
                               // Set by reads as they meet the end.
                               std::lock_guard<std::mutex> hold(r.busy_);
                               return r.get().truncation();
                             })
      .def("read", &Reader::read, py::arg("start"), py::arg("count"), py::arg("channel"))
      .def("close", &Reader::close);

  py::class_<FileBlocks>(m, "FileBlocks",
                         "The blocks of a Reader: (index, start, end, partial, channel, samples).")
      .def(py::init<Reader&, long long, long long, bool, int, long long, long long>(),
           py::arg("reader"), py::arg("length"), py::arg("hop"), py::arg("whole"),
           py::arg("channel"), py::arg("first"), py::arg("limit"),
           py::keep_alive<1, 2>())
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &FileBlocks::next);

  py::class_<Cutter>(m, "Cutter", "Blocks of pushed frames, cut as a file's are.")
      .def(py::init<long long, long long, bool, long long, long long, int>(),
           py::arg("length"), py::arg("hop"), py::arg("whole"), py::arg("first"),
           py::arg("limit"), py::arg("channels"))
      .def("position", [](const Cutter& c) { return c.cutter_.position(); })
      .def("needed", [](const Cutter& c) { return c.cutter_.needed(); })
      .def("wanted", [](const Cutter& c) { return c.cutter_.wanted(); })
      .def("skip_to", [](Cutter& c, long long frame) { c.cutter_.skip_to(frame); })
      .def("push", &Cutter::push)
      .def("end", [](Cutter& c) { c.cutter_.end(); })
      .def("done", [](const Cutter& c) { return c.cutter_.done(); })
      .def("next", &Cutter::next);
}

}  // namespace korvane_detect::bindings
