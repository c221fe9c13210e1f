#include "cluster/peers.h"

#include <sys/time.h>

#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"

std::string fit_field(std::string_view text, std::size_t width) {
  if (width == 0) return {};
  return std::string(text.substr(0, width - 1));
}

void peer_status_reset(peer_record& peer) {
  peer.answered = 0;
  peer.points = 0.0;
  peer.is_master = 0;
  peer.uptime.assign(1, '0');  // (not = "0": gcc 12 warns falsely on that form)
  peer.public_ip.clear();
  peer.dns_servers.clear();
  peer.active_sessions = 0;
  peer.autostart = 0;
  peer.hotspot_running = 0;
}

peer_record* peer_table::head() { return records_.empty() ? nullptr : &records_.front(); }

peer_record& peer_table::add(std::string_view ip) {
  records_.emplace_back();
  records_.back().ip = std::string(ip);
  return records_.back();
}

peer_record* peer_table::find_ip(std::string_view ip) {
  for (peer_record& peer : records_)
    if (peer.ip == ip) return &peer;
  return nullptr;
}

peer_record* peer_table::find_mac(std::string_view mac) {
  for (peer_record& peer : records_)
    if (peer.mac == mac) return &peer;
  return nullptr;
}

bool peer_table::am_i_master() const {
  for (const peer_record& peer : records_)
    if (peer.is_self && peer.is_master) return true;
  return false;
}

bool peer_table::elect_master() {
  const peer_record* candidate = nullptr;
  double best = 0.0;
  std::string previous;
  bool had_previous = false;
  for (const peer_record& peer : records_) {
    if (peer.points > best) {
      best = peer.points;
      candidate = &peer;
    }
    if (peer.is_master) {
      previous = peer.ip;
      had_previous = true;
    }
  }
  // The key is the address text: every record with the winner's address is master.
  std::string winner = candidate ? candidate->ip : std::string();
  const peer_record* master = nullptr;
  for (peer_record& peer : records_) {
    if (candidate && peer.ip == winner) {
      if (!peer.is_master)
        log_msg(kLogInfo, kTagController, 0, 0, "MASTER IS : %s - POINTS %f", peer.ip.c_str(),
                peer.points);
      peer.is_master = 1;
      if (!master) master = &peer;
    } else {
      if (peer.is_master)
        log_msg(kLogInfo, kTagController, 0, 0, "SLAVE IS : %s - POINTS %f", peer.ip.c_str(),
                peer.points);
      peer.is_master = 0;
    }
  }
  return master && (!had_previous || master->ip != previous);
}

namespace {

double wall_seconds() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// One memory store per step into the worker's own counter word.
void bench_worker(volatile std::uint64_t* counter, std::uint64_t last) {
  for (std::uint64_t value = 1; value <= last; ++value) *counter = value;
}

// Adds one timed run of `threads` workers to `accumulator`; thread start-up is part of the time.
void bench_run(double& accumulator, int threads) {
  std::uint64_t last = bench_worker_last_value(threads);
  std::vector<std::uint64_t> counters(static_cast<std::size_t>(threads) * 8);  // own cache lines
  double t0 = wall_seconds();
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    try {
      workers.emplace_back(bench_worker, &counters[static_cast<std::size_t>(i) * 8], last);
    } catch (const std::system_error&) {
      break;  // a run with fewer threads measures fewer threads
    }
  }
  for (std::thread& worker : workers) worker.join();
  double elapsed = wall_seconds() - t0;
  if (elapsed <= 0) elapsed = 1e-6;
  accumulator += (30.0 * static_cast<double>(kBenchTotalCount)) / (elapsed * 1e9);
}

double bench_score(int threads) {
  if (threads < 1) threads = 1;
  double accumulator = 0.0;
  for (int run = 0; run < kBenchRuns; ++run) bench_run(accumulator, threads);
  return accumulator / static_cast<double>(kBenchRuns) * 100.0;
}

}  // namespace

std::uint64_t bench_worker_last_value(int threads) {
  if (threads < 1) threads = 1;
  return kBenchTotalCount / static_cast<std::uint64_t>(threads) + 1;
}

double bench_score_a(int threads) { return bench_score(threads); }
double bench_score_b(int threads) { return bench_score(threads); }

double cpu_bench(int threads) {
  if (threads < 1) threads = 1;
  return (bench_score_a(threads) + bench_score_b(threads)) * 0.5;
}

double bench_points(double score, double mem_total_mb) { return score * 0.25 + mem_total_mb; }
