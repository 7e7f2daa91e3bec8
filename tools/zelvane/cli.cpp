/*
 * Turns an argument list into one command. The options are declared over local structs and
 * strings, the parser fills these in, the words that stand for enums are converted, and the chosen
 * command's function runs with a console. Both public entry points share this path: one prints a
 * failure and returns an exit code, the other wants a render's options back unrendered and lets
 * failures through as exceptions. Every option must be declared before the parse, and the word
 * options mean nothing to a render until they are converted after it.
 */
#include "tools/zelvane/cli.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <new>
#include <sstream>

#include "footage/error.h"
#include "footage/image_library.h"
#include "footage/reader.h"
#include "footage/writer.h"
#include "resources/effect_params.h"
#include "tools/zelvane/commands.h"
#include "tools/zelvane/module_path.h"
#include "tools/zelvane/subcommands.h"
#include "tools/zelvane/tool_error.h"

namespace zelvane_tool {

namespace {

// A raw string, so the line breaks, the indentation and the % of the file patterns reach the help
// text as written.
constexpr const char* kExamples = R"(
Examples:
  zelvane demo                                   the built-in clip and its contact sheet
  zelvane render shot.mov blended.mov            a movie (ProRes; 4444 with alpha if the footage has it)
  zelvane render shot.%04d.exr out.%04d.exr --backward 3 --forward 3
  zelvane render shot.mov out.mkv --linear       blend in linear light
  zelvane render shot.%04d.exr out.%04d.exr --frames 1001-1050   one farm chunk
  zelvane farm slurm shot.mov out.mov --chunk-size 48 --submit    the whole render as Slurm jobs
)";

// An option's words mapped to their values; the help and the error list the words alone.
template <typename Value>
CLI::Validator Words(const std::vector<std::pair<std::string, Value>>& words) {
  // Words "a" and "b" give "{a,b}", used both as the description in the help and at the end of the
  // error.
  std::string list;
  for (const auto& [word, value] : words) list += (list.empty() ? "{" : ",") + word;
  list += "}";
  // The library's own transformer does the lookup, but its description and errors would also show
  // the mapped values, so it is wrapped rather than used directly.
  CLI::Validator checked = CLI::CheckedTransformer(words);
  return CLI::Validator(
      [checked, list](std::string& input) mutable {
        // A successful lookup replaces the input with the mapped value in place, so the typed word
        // is copied first for the error message.
        const std::string given = input;
        // For a validator an empty result means success; other text is the error.
        return checked(input).empty() ? std::string() : given + " not in " + list;
      },
      list);
}

// Parses the command line and runs its command; with `parse_only`, a render's options are stored
// there rather than rendered, and failures are thrown rather than printed.
int Dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool err_is_terminal,
             RenderOptions* parse_only) {
  // The parser keeps references to the locals declared below and writes into them, so they have to
  // live until the parse is done.
  CLI::App app{"QX Zelvane: the weighted frame blend, on footage from the command line.", "zelvane"};
  app.footer(kExamples);
  // Requiring exactly one would make --version alone an error. A missing command is therefore
  // caught after the parse, at the end of the chain of commands.
  app.require_subcommand(0, 1);  // one, unless --version
  bool version = false;
  app.add_flag("--version", version, "The program's, the libraries' and the module's versions");

  // An option that is not given leaves its field untouched, so the defaults are those of
  // RenderOptions itself.
  RenderOptions render;
  // These hold the words as typed until they are converted after the parse. An empty bits or alpha
  // means the option was not given, while edges and engine start at a real default word.
  std::string bits, edges = "transparent", alpha, engine = "auto";
  bool no_audio = false;
  CLI::App* render_cmd = app.add_subcommand("render", "Render footage through the effect: INPUT to OUTPUT.");
  render_cmd->add_option("INPUT", render.input, "A movie, or an image sequence such as shot.%04d.exr or shot.####.png")
      ->required();
  render_cmd
      ->add_option("OUTPUT", render.output,
                   "out.%04d.png|exr|tif|dpx|jpg|tga|bmp, out.mov (ProRes), out.mkv (FFV1), out.mp4 (H.264), out.nut "
                   "(raw), or /dev/null")
      ->required();
  // The help text takes its numbers from the same constants as the range checks below, so the two
  // cannot drift apart.
  const std::string steps_range = ", " + std::to_string(zelvane::STEPS_VALID_MIN) + "-" +
                                  std::to_string(zelvane::STEPS_VALID_MAX) + " (default " +
                                  std::to_string(zelvane::STEPS_DEFAULT) + ")";
  render_cmd->add_option("--backward", render.effect.backward, "Backward Steps" + steps_range)
      ->check(CLI::Range(zelvane::STEPS_VALID_MIN, zelvane::STEPS_VALID_MAX));
  render_cmd->add_option("--forward", render.effect.forward, "Forward Steps" + steps_range)
      ->check(CLI::Range(zelvane::STEPS_VALID_MIN, zelvane::STEPS_VALID_MAX));
  render_cmd->add_flag("--motion-blur", render.effect.motion_blur,
                       "Native Motion Blur on: each sample drawn with its layer's own motion blur. Footage has none, "
                       "so on files it changes nothing (the demo's procedural layer has it)");
  render_cmd
      ->add_option("--shutter-angle", render.effect.shutter_angle,
                   "The composition's shutter angle in degrees, 0-720 (default 180)")
      ->check(CLI::Range(0.0, 720.0));
  render_cmd->add_option("--fps", render.fps,
                         "The composition's frame rate (default the footage's): 24, 29.97, 30000/1001");
  render_cmd->add_option("--source-fps", render.source_fps,
                         "The footage's own rate (default the movie's; an image sequence's: --fps, else 24)");
  // Checked as text, so "08" or "16.0" is refused; the accepted word becomes a number after the
  // parse.
  render_cmd->add_option("--bits", bits, "8, 16 or 32 (float); default from the footage")
      ->check(CLI::IsMember({"8", "16", "32"}));
  render_cmd->add_option("--frames", render.frames,
                         "Output frames A-B only, for farm chunks: composition frames (at --fps) numbered from the "
                         "footage's first frame number (a sequence's first file number, 0 for a movie); the "
                         "footage's own numbers only when --fps is the footage's rate; a pre-roll's are negative, "
                         "as -8-0 or -8--1");
  render_cmd
      ->add_option("--stream", render.stream,
                   "A movie's video stream to render, 0 for its first (default FFmpeg's choice)")
      ->check(CLI::Range(0, 1023));
  render_cmd->add_option("--threads", render.threads, "Threads (default: the CPUs this process may use)")
      ->check(CLI::Range(1, 1024));
  render_cmd->add_flag("--linear", render.linear,
                       "Blend in linear light (float), back to the footage's encoding after");
  render_cmd
      ->add_option("--edges", edges, "Outside the footage: transparent (as the host) or hold the first/last frame")
      ->check(CLI::IsMember({"transparent", "hold"}));
  render_cmd
      ->add_option("--engine", engine,
                   "auto: the blend engine where it reproduces the module (the module otherwise); module: the module")
      ->check(CLI::IsMember({"auto", "module"}));
  // The casts make the range's type match the size_t field. The upper end is 2^24 MB, which is 16
  // TB.
  render_cmd
      ->add_option("--cache-mb", render.cache_mb,
                   "Memory budget in MB for the decoded source frames and the frames being rendered; the encoder's own "
                   "comes on top (default 2048)")
      ->check(CLI::Range(static_cast<size_t>(1), static_cast<size_t>(1) << 24));
  render_cmd
      ->add_option("--alpha", alpha,
                   "keep: write an alpha channel; drop: colour only (default: keep when the footage has alpha)")
      ->check(CLI::IsMember({"keep", "drop"}));
  // The codec, quality, preset and thread options are declared by a function of their own, whose
  // second argument picks the help texts for a render.
  AddEncoderOptions(*render_cmd, render.encoder, EncoderCommand::kRender);
  render_cmd->add_flag("--no-audio", no_audio, "Movie outputs: leave the footage's audio out");
  // The limits have twelve digits, far beyond 32 bits, hence the 64-bit casts; negative file
  // numbers are accepted.
  render_cmd
      ->add_option("--start-number", render.start_number,
                   "Image-sequence outputs: the file number of the footage's first frame (default: a sequence's own "
                   "first number, 0 for a movie)")
      ->check(CLI::Range(static_cast<int64_t>(-999999999999), static_cast<int64_t>(999999999999)));
  render_cmd
      ->add_option("--exr-compression", render.exr_compression,
                   "EXR outputs: zip (default), zips, piz, dwaa, dwab, rle, pxr24, b44, b44a or none")
      ->check(CLI::IsMember({"none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"}));
  render_cmd
      ->add_option("--dpx-bits", render.dpx_bits,
                   "DPX outputs: 8, 10, 12 or 16 bits a channel (default 8 for 8-bit renders, else 16)")
      ->check(CLI::IsMember({8, 10, 12, 16}));
  render_cmd->add_flag("-y,--overwrite", render.overwrite, "Overwrite existing output");
  render_cmd->add_flag("-q,--quiet", render.quiet, "No progress or report");
  render_cmd->add_option("--module", render.module,
                         "The module file (default: the one installed or built with this program)");
  // Starts at the default word, so the conversion after the parse needs no case for an option that
  // was not given.
  std::string missing = "error";
  render_cmd
      ->add_option("--missing", missing,
                   "A sequence's missing file, when a frame needs it: error (default), hold the frame before, or "
                   "transparent")
      ->check(CLI::IsMember({"error", "hold", "transparent"}));
  render_cmd->add_flag("--strict", render.strict, "A movie frame that decodes with errors fails the render");
  bool verbose = false;  // seen by the program's main(), which sets the libraries' messages before this runs
  render_cmd->add_flag("-v,--verbose", verbose, "Show the libraries' own messages (FFmpeg's log) too");

  DemoOptions demo;
  CLI::App* demo_cmd = app.add_subcommand(
      "demo", "Render the built-in clip and write a contact sheet (DIR: zelvane-demo in the current folder).");
  demo_cmd->add_option("DIR", demo.dir, "Where to write the frames and contact-sheet.png");
  demo_cmd->add_option("--module", demo.module, "The module file");
  demo_cmd->add_option("--threads", demo.threads, "Threads (default: the CPUs this process may use)")
      ->check(CLI::Range(1, 1024));
  demo_cmd->add_flag("-q,--quiet", demo.quiet, "No progress");

  // Handed on as it is, so an empty name reaches the command when no module was given.
  std::string info_module;
  CLI::App* info_cmd = app.add_subcommand("info", "Show what a host learns from the module.");
  info_cmd->add_option("MODULE", info_module,
                       "The module file (default: the one installed or built with this program)");
  std::string info_ofx;
  info_cmd->add_option("--ofx", info_ofx, "Show what an OFX host learns from this bundle instead");

  // Join and farm declare their own options and hand back a test for whether they were chosen and
  // a function that runs them. Both must be added before the parse, or their names would be
  // unknown to it.
  const Subcommand join_cmd = AddJoinCommand(app);
  const Subcommand farm_cmd = AddFarmCommand(app);

  // The pointers refer to the strings in args, which the caller keeps alive for the whole call, so
  // nothing is copied.
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  Console console{out, err, err_is_terminal};
  try {
    // A first word that is neither an option nor a known command is reported here by name with the
    // list of commands, before the parser sees it. A new subcommand has to be added to this
    // condition and to the message, or it is refused as unknown.
    if (args.size() > 1 && !args[1].empty() && args[1][0] != '-' && args[1] != "render" && args[1] != "demo" &&
        args[1] != "info" && args[1] != "join" && args[1] != "farm") {
      throw ToolError(
          "unknown command '" + args[1] + "' (zelvane render, demo, info, join or farm; see zelvane --help)",
          kExitUsage);
    }
    // The parser's exceptions are handled in an inner block so that usage errors can be thrown
    // again as ToolError and take the same way out as other failures.
    try {
      app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp& e) {
      // A request for help arrives as an exception derived from ParseError, so it must be caught
      // before that type. The library prints the text to out and gives the exit code, which is 0
      // for help.
      return app.exit(e, out, err);
    } catch (const CLI::CallForAllHelp& e) {
      return app.exit(e, out, err);
    } catch (const CLI::ParseError& e) {
      // Follows the subcommands that were parsed down to the innermost one, so a mistake in a
      // render's options points to "zelvane render --help" and not to the general help.
      std::string where = "zelvane";
      for (CLI::App* sub = &app; !sub->get_subcommands().empty();) {
        sub = sub->get_subcommands().back();
        where += " " + sub->get_name();
      }
      where += " --help";
      // A file name that starts with '-' ("-.mkv") is taken for an option, and then missed as a name.
      std::string why = e.what();
      // The hint is given only when a render lacks one of its two names; with both present, a
      // leftover argument is more likely a mistyped option.
      if (render_cmd->parsed() && (render.input.empty() || render.output.empty())) {
        for (const std::string& extra : app.remaining(true)) {
          // A lone "-" is passed over. The loop stops at the first match, so the message names one
          // argument.
          if (extra.size() > 1 && extra[0] == '-') {
            why += ": " + extra + " is taken for an option; a name that starts with '-' is written ./" + extra +
                   " (or last, after --)";
            break;
          }
        }
      }
      throw ToolError(why + " (see " + where + ")", kExitUsage);
    }
    // The image library is installed beside the module (the build tree's is found on its own).
    footage::SetImageLibraryFolder(std::filesystem::path(DefaultModulePath()).parent_path().string());
    // Comes before the commands, so --version wins when a command is given as well.
    if (version) {
      RunVersion(console);
    } else if (render_cmd->parsed()) {
      // The conversion cannot fail, because the option's check has let through nothing but 8, 16
      // or 32.
      if (!bits.empty()) render.bits = std::stoi(bits);
      render.edges = edges == "hold" ? footage::Edges::kHold : footage::Edges::kTransparent;
      // Without --alpha the field keeps its unset state, which leaves the choice to the footage as
      // the help text says.
      if (!alpha.empty()) render.alpha = alpha == "keep";
      render.audio = !no_audio;
      render.engine = engine == "module" ? EngineRequest::kModule : EngineRequest::kAuto;
      render.missing = missing == "hold"          ? footage::MissingFrames::kHold
                       : missing == "transparent" ? footage::MissingFrames::kTransparent
                                                  : footage::MissingFrames::kError;
      // The copy is made after the conversions, so the caller gets enums rather than words, and
      // before anything is rendered.
      if (parse_only != nullptr) {
        *parse_only = render;
        return 0;
      }
      RunRender(render, console);
    } else if (join_cmd.parsed()) {
      join_cmd.run(console);
    } else if (farm_cmd.parsed()) {
      farm_cmd.run(console);
    } else if (demo_cmd->parsed()) {
      RunDemo(demo, console);
    } else if (info_cmd->parsed()) {
      // A bundle given with --ofx takes precedence over a MODULE name; when both are given, the
      // module is not looked at.
      if (!info_ofx.empty()) {
        RunOfxInfo(info_ofx, console);
      } else {
        RunInfo(info_module, console);
      }
    } else {
      // Reached when the line parsed without a command and without --version, as with "zelvane"
      // alone.
      throw ToolError("a command is required: render, demo, info, join or farm (see zelvane --help)", kExitUsage);
    }
    return 0;
  } catch (const ToolError& e) {
    // Rethrowing with a bare throw keeps the exception's own type and exit code for the caller
    // that only wanted the options.
    if (parse_only != nullptr) throw;
    // On a terminal a progress line may still be standing, so the cursor goes back to its start
    // and the line is erased first. Elsewhere the escape codes are left out, to keep them out of
    // logs.
    err << (err_is_terminal ? "\r\033[K" : "") << "zelvane: " << e.what() << "\n";
    return e.exit_code();
  } catch (const footage::FootageError& e) {
    if (parse_only != nullptr) throw;
    err << (err_is_terminal ? "\r\033[K" : "") << "zelvane: " << e.what() << "\n";
    return kExitError;
  } catch (const std::bad_alloc&) {
    // Has to stand before the handler for std::exception, its base class, which would otherwise
    // take it and print the library's less helpful text.
    if (parse_only != nullptr) throw;
    err << "zelvane: out of memory\n";
    return kExitError;
  } catch (const std::exception& e) {
    // The last resort for the standard library's other errors, such as those of the file system.
    if (parse_only != nullptr) throw;
    err << "zelvane: " << e.what() << "\n";
    return kExitError;
  }
}

}  // namespace

// Passing no place for the options is what makes the command run and its failures be printed.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool err_is_terminal) {
  return Dispatch(args, out, err, err_is_terminal, nullptr);
}

// The options write straight into the caller's settings, so these must outlive the parse. The
// names are taken from EncoderOptionWords by position, and the two kinds of command differ in
// their help texts but not in what they accept.
void AddEncoderOptions(CLI::App& command, footage::EncoderSettings& encoder, EncoderCommand which) {
  const bool render = which == EncoderCommand::kRender;
  const std::vector<std::string>& words = EncoderOptionWords();
  command
      .add_option(words[0], encoder.codec,
                  render ? "Movies: " + footage::MovieCodecsText() + " (default the first)"
                         : "Lossless (FFV1) chunks encoded once: h264, h265, ... (default the container's)")
      ->transform(Words(footage::CodecWords()))
      ->type_name("CODEC");
  // The transform swaps the word for its value before it is stored, so no conversion is needed
  // after the parse, unlike for the render's other word options.
  command
      .add_option(words[1], encoder.prores,
                  render ? "ProRes profile: 422, 422hq, 4444, 4444xq (default 4444 with alpha, else 422hq)"
                         : "ProRes profile, for lossless chunks encoded as ProRes")
      ->transform(Words(footage::ProresWords()))
      ->type_name("PROFILE");
  command
      .add_option(words[2], encoder.crf,
                  render ? "H.264/H.265 quality, 0-51, lower is better (default 16 / 18)" : "H.264/H.265 quality, 0-51")
      ->check(CLI::Range(0, 51));
  command
      .add_option(words[3], encoder.preset,
                  render ? "H.264/H.265 speed preset, ultrafast .. veryslow (default medium)"
                         : "H.264/H.265 speed preset, ultrafast .. veryslow")
      ->check(CLI::IsMember(
          {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow", "slower", "veryslow", "placebo"}));
  command
      .add_option(words[4], encoder.threads,
                  render ? "Movies: the encoder's threads (default: a few, to bound its memory; more is faster at "
                           "more memory, see the README)"
                         : "The encoder's threads")
      ->check(CLI::Range(1, 64));
}

// The order is a contract: entry 0 is bound to the codec, 1 to the ProRes profile, 2 to crf, 3 to
// the preset and 4 to the threads. Reordering the list would attach the names to the wrong fields.
const std::vector<std::string>& EncoderOptionWords() {
  static const std::vector<std::string> words = {"--codec", "--prores", "--crf", "--preset", "--encoder-threads"};
  return words;
}

RenderOptions ParseRenderArguments(const std::vector<std::string>& args) {
  // The parser takes the first entry as the program's name, so without one the first real argument
  // would be lost.
  std::vector<std::string> full = {"zelvane"};
  full.insert(full.end(), args.begin(), args.end());
  // Collects what would have been printed, so that it can become part of the error below.
  std::ostringstream out, err;
  RenderOptions options;
  // An exit code of 0 is not enough: a request for help or the version also returns 0 but never
  // fills in the options, which shows as an empty input name. Parse errors do not get this far, as
  // Dispatch throws them.
  if (Dispatch(full, out, err, false, &options) != 0 || options.input.empty()) {
    throw ToolError("the render's options are not complete: " + out.str() + err.str(), kExitUsage);
  }
  return options;
}

}  // namespace zelvane_tool
