// `zelvane farm`: a render split into --frames chunks for a render farm. `farm ranges` prints the
// chunks' ranges (for the frames-per-task templates of render managers); `farm slurm` writes the job
// scripts of a Slurm job array whose task i renders chunk i, and for a movie a join job that runs
// once every task succeeded, and submit.sh, which submits them.
#include <sys/stat.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "footage/error.h"
#include "footage/pending_file.h"
#include "footage/reader.h"
#include "footage/sequence.h"
#include "footage/writer.h"
#include "tools/zelvane/commands.h"
#include "tools/zelvane/subcommands.h"
#include "tools/zelvane/tool_error.h"

namespace zelvane_tool {

std::vector<std::pair<int64_t, int64_t>> ChunkRanges(int64_t first, int64_t last, int64_t size) {
  if (size < 1) throw ToolError("--chunk-size: at least 1 frame", kExitUsage);
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (int64_t a = first; a <= last; a += size) ranges.emplace_back(a, std::min(last, a + size - 1));
  return ranges;
}

void RunFarmRanges(const std::string& frames, int64_t size, Console& console) {
  const auto [first, last] = FrameRange(frames);
  for (const auto& [a, b] : ChunkRanges(first, last, size)) console.out << a << "-" << b << "\n";
}

namespace {

namespace fs = std::filesystem;

// A word for a shell script that the shell reads back as exactly `text`: single quotes, with each
// single quote written as '\''.
std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A name for a script's comment line: no line breaks in it.
std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', '?');
  std::replace(text.begin(), text.end(), '\r', '?');
  return text;
}

std::string Absolute(const std::string& path) { return fs::absolute(path).lexically_normal().string(); }

// This program's own file, for the scripts (the farm's nodes see it at the same path).
std::string ProgramFile() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw ToolError("cannot tell where this program is (/proc/self/exe): " + ec.message());
  return self.string();
}

// The render's arguments without those the farm sets (each chunk's --frames, -y) or, with
// `encoding` false, without those of the final encoder (--codec, --prores, --crf, --preset,
// --encoder-threads), which then go to the join; `taken` gets what was left out of the latter kind.
std::vector<std::string> Filter(const std::vector<std::string>& args, bool encoding, std::vector<std::string>* taken) {
  static const char* const kFarm[] = {"--frames"};
  const std::vector<std::string>& encoder_words = EncoderOptionWords();
  std::vector<std::string> kept;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-y" || a == "--overwrite") continue;
    const std::string name = a.substr(0, a.find('='));
    const bool with_value = name.size() == a.size();  // "--crf 16" rather than "--crf=16"
    const bool farm = std::find(std::begin(kFarm), std::end(kFarm), name) != std::end(kFarm);
    const bool encoder =
        !encoding && std::find(encoder_words.begin(), encoder_words.end(), name) != encoder_words.end();
    if (!farm && !encoder) {
      kept.push_back(a);
      continue;
    }
    if (encoder) taken->push_back(a);
    if (with_value && i + 1 < args.size()) {
      ++i;
      if (encoder) taken->push_back(args[i]);
    }
  }
  return kept;
}

// The codec a movie output is written in: the one asked for, else its container's first.
footage::Codec FinalCodec(const RenderOptions& o) {
  if (o.encoder.codec) return *o.encoder.codec;
  const std::string ext = footage::ExtensionOf(o.output);
  return ext == "mov"   ? footage::Codec::kProres
         : ext == "mp4" ? footage::Codec::kH264
         : ext == "mkv" ? footage::Codec::kFfv1
                        : footage::Codec::kRaw;
}

// A bound on one render's memory in MB, from the README's (section "Memory"): the cache (within
// --cache-mb, or `budget_bytes` where the render raises it to one output frame's need) holding the frames of the window
// and of the groups in flight, the encoder's own at its default threads (MB a megapixel, by codec), a movie decoder's
// own pictures (the reader's bound) and the program with its libraries.
int64_t MemoryBoundMb(const RenderOptions& o, const footage::FootageInfo& info, const RenderShape& shape,
                      footage::Codec codec, size_t budget_bytes) {
  const double megapixels = static_cast<double>(info.width) * info.height / 1e6;
  const int sample = shape.depth == minihost::Depth::k8 ? 1 : shape.depth == minihost::Depth::k16 ? 2 : 4;
  const double frame_mb = megapixels * 4 * sample;
  // The window's frames, doubled at most, and a group of up to 16 outputs ahead with room to decode
  // (the frames in flight count against the same budget).
  const double frames = 2.0 * (o.effect.backward + o.effect.forward + 1) + 16 + 2;
  // A --cache-mb below one output frame's need is raised to it (the render's plan says by how much).
  const double cache = budget_bytes > (o.cache_mb << 20) ? static_cast<double>(budget_bytes) / (1 << 20)
                                                         : std::min(static_cast<double>(o.cache_mb), frames * frame_mb);
  const bool deep = shape.depth != minihost::Depth::k8;
  const bool alpha = o.alpha.value_or(info.has_alpha);
  double per_megapixel = 20;  // raw
  switch (codec) {
    case footage::Codec::kFfv1:
      per_megapixel = deep ? 180 : 170;
      break;
    case footage::Codec::kProres:
      per_megapixel = (o.encoder.prores ? *o.encoder.prores == footage::ProresProfile::k4444 ||
                                              *o.encoder.prores == footage::ProresProfile::k4444Xq
                                        : alpha)
                          ? 140
                          : 80;
      break;
    case footage::Codec::kH264:
      per_megapixel = 145;
      break;
    case footage::Codec::kH265:
      per_megapixel = deep ? 270 : 185;
      break;
    case footage::Codec::kRaw:
      break;
  }
  const double threads = o.encoder.threads > 0 ? o.encoder.threads : 0;        // beyond the default: ~25 MB/MP each
  const double decoder = static_cast<double>(info.decoder_bytes) / (1 << 20);  // a movie's decoder's own pictures
  const double total = 100 + cache + decoder + megapixels * (per_megapixel + 25 * threads);
  const double padded = total * 1.2;  // headroom over the measured figures
  return std::max<int64_t>(256, static_cast<int64_t>(std::ceil(padded / 64)) * 64);
}

void WriteScript(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw ToolError("cannot write " + path);
  ::chmod(path.c_str(), 0755);
}

// The output's name without its frame field, for the scripts' folder: shot.%04d.exr -> shot.exr.
std::string PlainName(const std::string& output) {
  static const std::regex kField("[._-]?(%0?[0-9]*d|#+)");
  return std::regex_replace(footage::NameOf(output), kField, "");
}

}  // namespace

void RunFarmSlurm(const FarmSlurmOptions& f, Console& console) {
  std::vector<std::string> args = {"render", f.input, f.output};
  args.insert(args.end(), f.render_args.begin(), f.render_args.end());
  RenderOptions o = ParseRenderArguments(args);
  o.input = Absolute(o.input);
  o.output = Absolute(o.output);
  const std::string ext = footage::ExtensionOf(o.output);
  const bool sequence = footage::IsImageExtension(ext);
  if (!sequence && !footage::IsMovieExtension(ext)) {
    throw ToolError(
        f.output + ": a farm renders a movie (" + std::string(footage::kMovieExtensions) + ") or an image sequence",
        kExitUsage);
  }
  for (const std::string* name : {&f.partition}) {
    if (name->find_first_of(" \t\n'\"\\$`") != std::string::npos)
      throw ToolError("--partition: '" + *name + "' is not a partition's name", kExitUsage);
  }
  footage::ReadOptions read_options;
  read_options.missing = o.missing;
  read_options.video_stream = o.stream;
  read_options.overscan = ext == "exr";  // as the render reads it
  std::unique_ptr<footage::FootageReader> reader = footage::OpenFootage(o.input, read_options);
  const footage::FootageInfo info = reader->info();
  const RenderShape shape = ShapeOf(o, info);
  const auto ranges = ChunkRanges(shape.first, shape.last, f.chunk_size);
  if (f.print_ranges) {  // for another render manager's template; nothing written
    for (const auto& [a, b] : ranges) console.out << a << "-" << b << "\n";
    return;
  }

  // The final output may not be there already (unless -y): the tasks replace their own chunks'
  // files when they run again (a requeued task), never an older render's.
  if (!o.overwrite) {
    std::vector<std::string> finals;
    if (sequence) {
      const auto pattern = footage::SequencePattern::Parse(o.output);
      if (!pattern) throw ToolError(o.output + ": a sequence's name needs a frame field (%04d or ####)", kExitUsage);
      const int64_t offset = o.start_number ? *o.start_number - shape.zero : 0;
      for (int64_t n = shape.first; n <= shape.last; ++n) finals.push_back(pattern->Path(n + offset));
    } else {
      finals.push_back(o.output);
    }
    for (const std::string& file : finals) {
      std::error_code ec;
      if (fs::exists(file, ec)) throw ToolError(file + " exists (use -y to overwrite it)");
    }
  }

  // Movies in H.264 or H.265 are rendered in lossless chunks (FFV1) and encoded once by the join;
  // the other codecs' chunks are joined as they are.
  const footage::Codec codec = sequence ? footage::Codec::kRaw : FinalCodec(o);
  const bool intermediate = !sequence && (codec == footage::Codec::kH264 || codec == footage::Codec::kH265);
  const std::string chunk_ext = intermediate ? "mkv" : ext;
  std::vector<std::string> join_args;
  const std::vector<std::string> chunk_args = Filter(f.render_args, !intermediate, &join_args);
  const bool threads_given = o.threads > 0;
  const size_t budget = f.mem_mb > 0 ? 0 : RenderBudgetBytes(o, std::move(reader), !sequence);
  const int64_t mem =
      f.mem_mb > 0 ? f.mem_mb : MemoryBoundMb(o, info, shape, intermediate ? footage::Codec::kFfv1 : codec, budget);
  const int64_t join_mem = f.mem_mb > 0 ? f.mem_mb : MemoryBoundMb(o, info, shape, codec, budget);

  const std::string dir =
      Absolute(f.jobs.empty() ? footage::FolderOf(o.output) + "/" + PlainName(o.output) + ".farm" : f.jobs);
  const std::string logs = dir + "/logs", chunks = dir + "/chunks";
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (!sequence) fs::create_directories(chunks, ec);
  if (ec) throw ToolError("cannot make " + dir + ": " + ec.message());
  const std::string program = Quote(f.program.empty() ? ProgramFile() : Absolute(f.program));
  const std::string render_script = dir + "/render.sbatch", join_script = dir + "/join.sbatch",
                    submit_script = dir + "/submit.sh";
  auto chunk_file = [&](size_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "/chunk-%04zu.", i);
    return chunks + name + chunk_ext;
  };
  const std::string tasks = "0-" + std::to_string(ranges.size() - 1);
  // Chunks and marks of an earlier farm of this folder are not this render's.
  for (const auto& [folder, prefix] : {std::make_pair(chunks, "chunk-"), std::make_pair(dir, "join-submitted-")}) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().rfind(prefix, 0) == 0) fs::remove_all(it->path(), ec);
    }
    ec.clear();
  }
  // The join's name, for a task to find it in the queue: this folder's own.
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const unsigned char c : dir) hash = (hash ^ c) * 1099511628211ull;
  char join_name[40];
  std::snprintf(join_name, sizeof join_name, "zelvane-join-%08llx", static_cast<unsigned long long>(hash >> 32));
  const std::string cwd = fs::current_path().string();
  // Where sbatch puts a job's log and runs it, also for a task submitted by hand (sbatch --array=3
  // render.sbatch); #SBATCH lines take no quotes, so only plain paths go there.
  auto plain = [](const std::string& path) { return path.find_first_of(" \t\n'\"\\$`#") == std::string::npos; };
  // A log's path as sbatch's --output reads it: a pattern, where %a is the task and %% a '%' of the
  // path itself (a folder named "50%" would otherwise turn into other names).
  auto log_pattern = [&](const std::string& name) {
    std::string pattern;
    for (const char c : logs) pattern += c == '%' ? std::string("%%") : std::string(1, c);
    return pattern + "/" + name;
  };
  auto sbatch_paths = [&](const std::string& log) {
    return (plain(logs) ? "#SBATCH --output=" + log_pattern(log) + "\n" : std::string()) +
           (plain(cwd) ? "#SBATCH --chdir=" + cwd + "\n" : std::string());
  };

  std::string options;
  for (const std::string& a : chunk_args) options += " " + Quote(a);
  std::string render =
      "#!/bin/bash\n"
      "# Slurm job array: task i renders frames first + i*size .. first + (i+1)*size - 1 (at most last) of\n"
      "# " +
      OneLine(o.output) +
      ".\n"
      "# Written by zelvane farm slurm; submit it with submit.sh beside it (one task again: bash submit.sh i).\n"
      "#SBATCH --job-name=zelvane-render\n"
      "#SBATCH --requeue\n"
      "#SBATCH --mem=" +
      std::to_string(mem) + "\n";
  if (f.cpus_per_task > 0) render += "#SBATCH --cpus-per-task=" + std::to_string(f.cpus_per_task) + "\n";
  if (!f.partition.empty()) render += "#SBATCH --partition=" + f.partition + "\n";
  render += sbatch_paths("render-%a.log");
  render +=
      "set -u\n"
      "first=" +
      std::to_string(shape.first) + " last=" + std::to_string(shape.last) + " size=" + std::to_string(f.chunk_size) +
      "\n"
      "task=${SLURM_ARRAY_TASK_ID:?run as a task of a Slurm job array (bash submit.sh)}\n"
      "a=$((first + task * size))\n"
      "b=$((a + size - 1))\n"
      "if ((b > last)); then b=$last; fi\n"
      "if ((a > last)); then echo \"zelvane farm: task $task is past the last frame, $last\" >&2; exit 2; fi\n"
      "threads=()\n";
  if (!threads_given) {
    // The task's CPUs: --cpus-per-task's, else those Slurm gave the job on this node.
    render +=
        "cpus=${SLURM_CPUS_PER_TASK:-${SLURM_CPUS_ON_NODE:-}}\n"
        "if [ -n \"$cpus\" ]; then threads=(--threads \"$cpus\"); fi\n";
  }
  const std::string target = sequence ? Quote(o.output) : "\"$chunk\"";
  if (!sequence) render += "chunk=" + Quote(chunks) + "/chunk-$(printf %04d \"$task\")." + chunk_ext + "\n";
  render += program + " render " + Quote(o.input) + " " + target + " \"--frames=$a-$b\" \"${threads[@]}\" -y" +
            options +
            "\n"
            "status=$?\n"
            "if ((status != 0)); then\n"
            "  printf 'zelvane farm: task %s (frames %s) failed (exit %s); " +
            std::string(sequence ? "its frames are not written" : "the movie is not written") +
            ". Resubmit it with: bash %q %s (or: sbatch --array=%s %q)\\n' \"$task\" \"$a-$b\" \"$status\" " +
            Quote(submit_script) + " \"$task\" \"$task\" " + Quote(render_script) +
            " >&2\n"
            "fi\n"
            "";
  if (!sequence) {
    // A task run again on its own (sbatch --array=i) after a failure cancelled the join: once every
    // chunk is in place and no join waits, the task's array gets a join of its own, once.
    render += "chunks=(";
    for (size_t i = 0; i < ranges.size(); ++i) render += (i > 0 ? " " : "") + Quote(chunk_file(i));
    render +=
        ")\n"
        "if ((status == 0)) && [ -n \"${SLURM_ARRAY_JOB_ID:-}\" ] && command -v sbatch >/dev/null && command -v squeue "
        ">/dev/null && [ ! -e " +
        Quote(o.output) +
        " ]; then\n"
        "  missing=0\n"
        "  for c in \"${chunks[@]}\"; do [ -e \"$c\" ] || missing=1; done\n"
        "  if ((missing == 0)) && [ -z \"$(squeue -h -n " +
        std::string(join_name) +
        " -o %i 2>/dev/null)\" ] &&\n"
        "     mkdir " +
        Quote(dir) +
        "/join-submitted-\"$SLURM_ARRAY_JOB_ID\" 2>/dev/null; then\n"
        "    join=$(sbatch --parsable --chdir=" +
        Quote(cwd) + " --dependency=\"afterok:$SLURM_ARRAY_JOB_ID\" --kill-on-invalid-dep=yes --output=" +
        Quote(log_pattern("join.log")) + " " + Quote(join_script) +
        ")\n"
        "    echo \"zelvane farm: every chunk is in place; the join is job ${join%%;*}\"\n"
        "  fi\n"
        "fi\n";
  }
  render += "exit $status\n";
  WriteScript(render_script, render);

  if (!sequence) {
    std::string join =
        "#!/bin/bash\n"
        "# The join of the render's chunks into " +
        OneLine(o.output) +
        ", once every render task succeeded.\n"
        "#SBATCH --job-name=" +
        std::string(join_name) +
        "\n"
        "#SBATCH --kill-on-invalid-dep=yes\n"
        "#SBATCH --mem=" +
        std::to_string(join_mem) + "\n";
    if (!f.partition.empty()) join += "#SBATCH --partition=" + f.partition + "\n";
    join += sbatch_paths("join.log");
    join += "set -u\n" + program + " join " + Quote(o.output);
    for (size_t i = 0; i < ranges.size(); ++i) join += " " + Quote(chunk_file(i));
    for (const std::string& a : join_args) join += " " + Quote(a);
    if (o.overwrite) join += " -y";
    join +=
        "\nstatus=$?\n"
        "if ((status != 0)); then printf 'zelvane farm: the join failed (exit %s); once mended: sbatch %q\\n' "
        "\"$status\" " +
        Quote(join_script) +
        " >&2; fi\n"
        "exit $status\n";
    WriteScript(join_script, join);
  }

  std::string submit =
      "#!/bin/bash\n"
      "# Submits the render's job array (every task, or the tasks given: bash submit.sh 3 7)";
  submit += sequence ? ".\n" : " and the join after it.\n";
  submit +=
      "set -euo pipefail\n"
      "tasks=" +
      tasks +
      "\n"
      "if (($# > 0)); then tasks=$(IFS=,; echo \"$*\"); fi\n"
      "render=$(sbatch --parsable --chdir=" +
      Quote(cwd) + " --array=\"$tasks\" --output=" + Quote(log_pattern("render-%a.log")) + " " + Quote(render_script) +
      ")\n"
      "render=${render%%;*}\n"
      "printf 'render: job %s, tasks %s (logs: %q)\\n' \"$render\" \"$tasks\" " +
      Quote(logs + "/render-TASK.log") + "\n";
  if (!sequence) {
    submit += "join=$(sbatch --parsable --chdir=" + Quote(cwd) +
              " --dependency=\"afterok:$render\" --kill-on-invalid-dep=yes --output=" + Quote(log_pattern("join.log")) +
              " " + Quote(join_script) +
              ")\n"
              "join=${join%%;*}\n"
              "printf 'join: job %s, once every task of job %s succeeded (log: %q)\\n' \"$join\" \"$render\" " +
              Quote(logs + "/join.log") +
              "\n"
              "echo \"follow: squeue -j $render,$join; sacct -j $render,$join\"\n";
  } else {
    submit += "echo \"follow: squeue -j $render; sacct -j $render\"\n";
  }
  WriteScript(submit_script, submit);

  console.err << "zelvane: " << o.input << ": frames " << shape.first << "-" << shape.last << " in " << ranges.size()
              << " tasks of up to " << f.chunk_size << " frames, " << mem << " MB each"
              << (intermediate ? " (lossless FFV1 chunks, encoded once by the join)" : "") << "\n";
  if (ranges.size() > 1000) {
    console.err << "zelvane: note: " << ranges.size()
                << " tasks: more than Slurm's default MaxArraySize (1001) allows; raise --chunk-size, or the "
                   "cluster's MaxArraySize\n";
  }
  console.err << "zelvane: wrote " << render_script << (sequence ? "" : ", " + join_script) << " and " << submit_script
              << "\n";
  if (!f.submit) {
    console.out << "bash " << Quote(submit_script) << "\n";
    return;
  }
  FILE* pipe = ::popen(("bash " + Quote(submit_script) + " 2>&1").c_str(), "r");
  if (pipe == nullptr) throw ToolError(std::string("cannot run ") + submit_script + ": " + std::strerror(errno));
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    console.out.write(buffer, static_cast<std::streamsize>(n));
  const int status = ::pclose(pipe);
  if (status != 0) throw ToolError("submitting failed (" + submit_script + "); the scripts stay in " + dir);
}

Subcommand AddFarmCommand(CLI::App& app) {
  CLI::App* farm = app.add_subcommand("farm", "Split a render into chunks for a render farm: ranges, slurm.");
  farm->require_subcommand(1);
  struct Ranges {
    std::string frames;
    int64_t size = 0;
  };
  auto ranges = std::make_shared<Ranges>();
  CLI::App* ranges_cmd =
      farm->add_subcommand("ranges", "Print the chunks' frame ranges, one a line (for a render manager's template).");
  ranges_cmd->add_option("FRAMES", ranges->frames, "FIRST-LAST")->required();
  ranges_cmd->add_option("--chunk-size", ranges->size, "Frames a chunk")->required()->check(CLI::Range(1, INT_MAX));
  auto slurm = std::make_shared<FarmSlurmOptions>();
  CLI::App* slurm_cmd = farm->add_subcommand(
      "slurm",
      "Write the Slurm job scripts of a chunked render: a job array rendering a chunk a task, for a movie a join after "
      "it, and submit.sh. Render options (zelvane render --help) follow INPUT and OUTPUT.");
  slurm_cmd->allow_extras();
  slurm_cmd->add_option("INPUT", slurm->input, "The footage, as for zelvane render")->required();
  slurm_cmd->add_option("OUTPUT", slurm->output, "The output, as for zelvane render")->required();
  slurm_cmd->add_option("--chunk-size", slurm->chunk_size, "Frames a task renders")
      ->required()
      ->check(CLI::Range(1, INT_MAX));
  slurm_cmd->add_option("--jobs", slurm->jobs,
                        "The scripts' folder (default: OUTPUT's name without its frame field, and .farm, beside it: "
                        "out.mov.farm, shot.exr.farm), with logs/ and chunks/");
  slurm_cmd->add_option("--program", slurm->program,
                        "The zelvane the jobs run (default this one; the nodes must see it at that path)");
  slurm_cmd->add_flag("--print-ranges", slurm->print_ranges,
                      "Print the tasks' frame ranges, one a line, and write nothing (as zelvane farm ranges)");
  slurm_cmd->add_flag("--submit", slurm->submit, "Submit the jobs (bash submit.sh) and print their ids");
  slurm_cmd->add_option("--partition", slurm->partition, "The Slurm partition");
  slurm_cmd->add_option("--cpus-per-task", slurm->cpus_per_task, "CPUs a task (and its render's threads)")
      ->check(CLI::Range(1, 4096));
  slurm_cmd->add_option("--mem", slurm->mem_mb, "MB a task (default: the render's memory bound, README 'Memory')")
      ->check(CLI::Range(static_cast<int64_t>(1), static_cast<int64_t>(1) << 30));
  return {[farm] { return farm->parsed(); },
          [=](Console& console) {
            if (ranges_cmd->parsed()) {
              RunFarmRanges(ranges->frames, ranges->size, console);
            } else {
              slurm->render_args = slurm_cmd->remaining();
              RunFarmSlurm(*slurm, console);
            }
          }};
}

}  // namespace zelvane_tool
