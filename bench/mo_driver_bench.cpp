// Times kavelin's hypervolume and non-dominated sorting on point sets given as text, so that a
// script can hand the very same sets to other libraries and compare values and times.
//
// Usage: mo_driver_bench [FILE]      (reads standard input when FILE is missing or "-")
//
// The input is a sequence of jobs, tokens separated by any white space:
//   hv  D N MIN_SECONDS  r_1 .. r_D  then N rows of D values   (every objective minimised)
//   nds M N MIN_SECONDS  then N rows of M values
// Each job answers one line on standard output:
//   hv VALUE SECONDS_PER_CALL CALLS
//   nds FRONTS SECONDS_PER_CALL CALLS RANK_1 .. RANK_N
// VALUE is printed in its shortest round-trip form. The call is repeated until the timed calls add
// up to MIN_SECONDS (at least once, after one untimed warm-up call); SECONDS_PER_CALL is the median.
// Malformed input or a refused call prints "error: ..." on standard error and exits with status 2.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kavelin_core/multi_objective/hypervolume.hpp"
#include "kavelin_core/multi_objective/nds.hpp"

namespace mo = kavelin_core::multi_objective;

namespace {

// Guards against a typo turning into an allocation of the whole address space.
constexpr std::uint64_t kMaxValues = std::uint64_t{1} << 28;
// A job whose single call is very fast still stops after this many calls.
constexpr std::size_t kMaxCalls = 1'000'000;

struct InputError {
  std::string message;
};

class Tokens {
 public:
  explicit Tokens(std::string text) : text_(std::move(text)) {}

  // The next token, or nothing at the end of the input.
  std::optional<std::string_view> next() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    if (pos_ == text_.size()) return std::nullopt;
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !is_space(text_[pos_])) ++pos_;
    ++count_;
    return std::string_view(text_).substr(start, pos_ - start);
  }

  std::string_view require(std::string_view what) {
    auto token = next();
    if (!token) throw InputError{"input ends where " + std::string(what) + " was expected"};
    return *token;
  }

  std::uint64_t count() const { return count_; }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

  std::string text_;
  std::size_t pos_ = 0;
  std::uint64_t count_ = 0;
};

std::uint64_t parse_count(Tokens& in, std::string_view what) {
  const std::string_view token = in.require(what);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || end != token.data() + token.size()) {
    throw InputError{std::string(what) + " must be a non-negative integer, got '" + std::string(token) + "'"};
  }
  return value;
}

double parse_double(Tokens& in, std::string_view what) {
  const std::string_view token = in.require(what);
  double value = 0.0;
  // from_chars accepts "inf" and "nan" but no leading '+'.
  const char* first = token.data();
  if (!token.empty() && token.front() == '+') ++first;
  const auto [end, ec] = std::from_chars(first, token.data() + token.size(), value);
  if (ec != std::errc() || end != token.data() + token.size() || first == token.data() + token.size()) {
    throw InputError{std::string(what) + " must be a number, got '" + std::string(token) + "' (token " +
                     std::to_string(in.count()) + ")"};
  }
  return value;
}

std::string format_double(double value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string("nan");
}

// Reads D, N and MIN_SECONDS, then (for hv) the reference point and N rows.
struct Job {
  std::size_t dim = 0;
  std::size_t n = 0;
  double min_seconds = 0.0;
  std::vector<double> reference;
  std::vector<double> points;
};

Job read_job(Tokens& in, bool with_reference) {
  Job job;
  const std::uint64_t dim = parse_count(in, "the number of objectives");
  const std::uint64_t n = parse_count(in, "the number of points");
  job.min_seconds = parse_double(in, "MIN_SECONDS");
  if (dim == 0) throw InputError{"the number of objectives must be at least 1"};
  if (n > kMaxValues / dim) throw InputError{"too many values in one job"};
  if (!(job.min_seconds >= 0.0 && job.min_seconds <= 3600.0)) {
    throw InputError{"MIN_SECONDS must lie between 0 and 3600"};
  }
  job.dim = static_cast<std::size_t>(dim);
  job.n = static_cast<std::size_t>(n);
  if (with_reference) {
    job.reference.resize(job.dim);
    for (auto& r : job.reference) r = parse_double(in, "a reference point value");
  }
  job.points.resize(job.n * job.dim);
  for (auto& v : job.points) v = parse_double(in, "a point value");
  return job;
}

// Runs `call` once untimed, then timed until MIN_SECONDS are spent; returns the median and the count.
template <class F>
std::pair<double, std::size_t> time_calls(double min_seconds, F&& call) {
  using Clock = std::chrono::steady_clock;
  call();
  std::vector<double> times;
  double total = 0.0;
  do {
    const auto start = Clock::now();
    call();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    times.push_back(elapsed);
    total += elapsed;
  } while (total < min_seconds && times.size() < kMaxCalls);
  const std::size_t mid = times.size() / 2;
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(mid), times.end());
  double median = times[mid];
  if (times.size() % 2 == 0) {
    const double below = *std::max_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(mid));
    median = (median + below) / 2.0;
  }
  return {median, times.size()};
}

// Keeps the optimiser from dropping a call whose result is otherwise unused.
volatile double g_sink = 0.0;

void run_hv(Tokens& in, std::ostream& out) {
  const Job job = read_job(in, true);
  const std::span<const double> points(job.points);
  const std::span<const double> reference(job.reference);
  const double value = mo::compute_hypervolume_packed(points, job.n, reference, false);
  const auto [seconds, calls] = time_calls(job.min_seconds, [&] {
    g_sink = mo::compute_hypervolume_packed(points, job.n, reference, false);
  });
  out << "hv " << format_double(value) << ' ' << format_double(seconds) << ' ' << calls << '\n';
}

void run_nds(Tokens& in, std::ostream& out) {
  const Job job = read_job(in, false);
  std::vector<mo::Row> rows;
  rows.reserve(job.n);
  for (std::size_t i = 0; i < job.n; ++i) rows.emplace_back(job.points.data() + i * job.dim, job.dim);
  const std::span<const mo::Row> views(rows);
  const std::vector<std::uint64_t> ranks = mo::fast_non_dominated_sort_partial(views, job.n);
  const auto [seconds, calls] = time_calls(job.min_seconds, [&] {
    const auto r = mo::fast_non_dominated_sort_partial(views, job.n);
    g_sink = static_cast<double>(r.empty() ? 0 : r.front());
  });
  const std::uint64_t fronts = ranks.empty() ? 0 : *std::max_element(ranks.begin(), ranks.end()) + 1;
  std::string line = "nds " + std::to_string(fronts) + ' ' + format_double(seconds) + ' ' + std::to_string(calls);
  for (std::uint64_t r : ranks) {
    line += ' ';
    line += std::to_string(r);
  }
  out << line << '\n';
}

int run(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help"))) {
    std::cerr << "usage: " << (argc > 0 ? argv[0] : "mo_driver_bench") << " [FILE]\n"
              << "jobs: 'hv D N MIN_SECONDS ref... rows...' or 'nds M N MIN_SECONDS rows...'\n";
    return argc == 2 ? 0 : 2;
  }
  std::string text;
  if (argc == 2 && std::string_view(argv[1]) != "-") {
    std::ifstream file(argv[1], std::ios::binary);
    if (!file) {
      std::cerr << "error: cannot open '" << argv[1] << "'\n";
      return 2;
    }
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) {
      std::cerr << "error: cannot read '" << argv[1] << "'\n";
      return 2;
    }
  } else {
    std::ostringstream buffer;
    buffer << std::cin.rdbuf();
    text = std::move(buffer).str();
  }

  Tokens in(std::move(text));
  std::size_t job_number = 0;
  try {
    while (auto kind = in.next()) {
      ++job_number;
      if (*kind == "hv") {
        run_hv(in, std::cout);
      } else if (*kind == "nds") {
        run_nds(in, std::cout);
      } else {
        throw InputError{"unknown job kind '" + std::string(*kind) + "' (expected hv or nds)"};
      }
      std::cout.flush();
    }
  } catch (const InputError& e) {
    std::cerr << "error: job " << job_number << ": " << e.message << '\n';
    return 2;
  } catch (const std::exception& e) {  // a refused call (ProgramError) or an allocation failure
    std::cerr << "error: job " << job_number << ": " << e.what() << '\n';
    return 2;
  }
  if (!std::cout) {
    std::cerr << "error: cannot write the results\n";
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
