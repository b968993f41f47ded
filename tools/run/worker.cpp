/*
 * Serves tasks over one socket: the worker announces itself, then each assign message names a task
 * by index, run_task runs it, and SocketEvents turns its events into messages on the same
 * descriptor. Status 0 or 4 goes to exit_copy at the end.
 */
#include "run/worker.hpp"

#include "run/run_task.hpp"
#include "process/wire.hpp"

namespace korvane_detect {
namespace {

// A task's events, sent to the tool as they happen.
class SocketEvents : public TaskEvents {
 public:
  explicit SocketEvents(int fd) : fd_(fd) {}
  bool broken() const override { return !ok_; }

  void opened(size_t task, const AudioInfo& info) override {
    wire::Message m;
    m.type = wire::Type::opened;
    m.task = static_cast<uint32_t>(task);
    m.info = info;
    send(m);
  }
  void block(size_t task, const BlockResult& result) override {
    message_.type = wire::Type::block;
    message_.task = static_cast<uint32_t>(task);
    message_.block = result;
    send(message_);
  }
  void finished(size_t task, const std::string& error, const std::string& truncation) override {
    wire::Message m;
    m.type = wire::Type::done;
    m.task = static_cast<uint32_t>(task);
    m.error = error;
    m.truncation = truncation;
    send(m);
  }

 private:
  void send(const wire::Message& m) {
    // The first failed send makes ok_ false for good, so later events are dropped and broken()
    // tells run_task to read no more blocks.
    if (ok_) ok_ = wire::send(fd_, m);
  }
  int fd_;
  bool ok_ = true;
  wire::Message message_;  // reused: its strings keep their capacity
};

}  // namespace

void worker_main(int fd, const std::vector<FileJob>& files, const std::vector<Task>& tasks,
                 const Settings& settings, Detector& detector) {
  int status = 0;
  wire::Message m;
  m.type = wire::Type::ready;
  if (!wire::send(fd, m)) status = 4;
  while (status == 0 && wire::receive(fd, m)) {
    // tasks.size() is the first index refused: with 3 tasks, 2 runs and 3 ends the worker with
    // status 4.
    if (m.type != wire::Type::assign || m.task >= tasks.size()) {
      status = 4;
      break;
    }
    SocketEvents events(fd);
    run_task(files[tasks[m.task].file], m.task, tasks[m.task], settings, detector, events);
    if (events.broken()) status = 4;
  }
  detector.exit_copy(status);
}

}  // namespace korvane_detect
