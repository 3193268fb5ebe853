// Loading model directories: what a good one yields, and how broken ones fail.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "speech/speech_test_support.h"
#include "speech/whisper.h"

using namespace tarnwick;
using namespace tarnwick::test::speech;
namespace fs = std::filesystem;

namespace {

// The message of the ModelError that loading `dir` throws ("" when it loads).
std::string load_error(const fs::path& dir, const speech::LoadOptions& options = {}) {
  // Only ModelError is caught, so any other exception type escapes and fails the calling test.
  try {
    speech::WhisperModel::load(dir, options);
  } catch (const speech::ModelError& e) {
    return e.what();
  }
  return "";
}

// Overwrites bytes in place. Opening with in and out together keeps the old contents, where out
// alone would empty the file; it also means the file must already exist.
void patch(const fs::path& file, size_t offset, const std::string& bytes) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs one fixed input through a fresh session, in the order encode, start, step, and returns the
// logits so that tests can compare networks for exact equality. The window has n_mels *
// window_frames values, 80 * 48 = 3840 for the dimensions checked in the next test.
std::vector<float> first_logits(const std::shared_ptr<const speech::WhisperModel>& model) {
  const auto& d = model->dims();
  speech::WhisperSession session(model, 1);
  std::vector<float> window(static_cast<size_t>(d.n_mels) * d.window_frames());
  for (size_t i = 0; i < window.size(); ++i) window[i] = std::sin(0.01f * static_cast<float>(i));
  session.encode(window);
  session.start(1);
  const auto& ids = model->vocabulary().ids();
  // In the 325-token vocabulary checked below, sot + 1 is 265, the <|en|> token, and 300 is a
  // timestamp, 26 steps after timestamp_begin at 274.
  const std::vector<int32_t> prompt = {ids.sot, ids.sot + 1, ids.transcribe, ids.no_timestamps, 300};
  const auto r = session.step(prompt);
  return {r.logits.begin(), r.logits.end()};
}

}  // namespace

TEST(ModelLoading, ReadsDimensionsVocabularyAndConfig) {
  test::TempDir dir;
  make_case({"model", dir.path().string(), "--layers", "2", "--decoder-layers", "3", "--heads", "4"});
  const auto model = speech::WhisperModel::load(dir.path());
  const speech::ModelDims& d = model->dims();
  EXPECT_EQ(d.n_mels, 80);
  EXPECT_EQ(d.n_audio_ctx, 24);
  EXPECT_EQ(d.window_frames(), 48);
  EXPECT_EQ(d.n_audio_state, 64);
  EXPECT_EQ(d.n_audio_head, 4);
  EXPECT_EQ(d.n_audio_layer, 2);
  EXPECT_EQ(d.n_text_ctx, 40);
  EXPECT_EQ(d.n_text_state, 64);
  EXPECT_EQ(d.n_text_head, 4);
  EXPECT_EQ(d.n_text_layer, 3);
  EXPECT_EQ(model->compute_type(), "int8");
  EXPECT_EQ(model->binary_version(), 6);

  // 256 byte characters, 6 merged words, "", then the special tokens and 51 timestamps.
  const speech::Vocabulary& v = model->vocabulary();
  EXPECT_EQ(d.n_vocab, v.size());
  EXPECT_EQ(v.size(), 256 + 6 + 1 + 11 + 51);
  const speech::TokenIds& ids = v.ids();
  // Ids follow from the layout: 256 + 6 + 1 = 263 entries come before <|endoftext|>. The 11
  // special tokens, three languages among them, fill 263 to 273, and the 51 timestamps run from
  // 274 to 324.
  EXPECT_EQ(ids.eot, 263);
  EXPECT_EQ(ids.sot, 264);
  EXPECT_EQ(ids.translate, 268);
  EXPECT_EQ(ids.transcribe, 269);
  EXPECT_EQ(ids.sot_lm, 270);
  EXPECT_EQ(ids.sot_prev, 271);
  EXPECT_EQ(ids.no_speech, 272);
  EXPECT_EQ(ids.no_timestamps, 273);
  EXPECT_EQ(ids.timestamp_begin, 274);
  EXPECT_EQ(ids.timestamp_end, v.size() - 1);
  EXPECT_TRUE(v.multilingual());
  EXPECT_EQ(v.languages(), (std::vector<std::pair<std::string, int>>{{"en", 265}, {"de", 266}, {"fr", 267}}));
  EXPECT_EQ(v.language("de"), 266);
  EXPECT_FALSE(v.language("xx").has_value());
  EXPECT_TRUE(v.is_timestamp(ids.timestamp_end));
  // Timestamps step by 0.02 s, so 50 steps make one second; this is also the last id, 324.
  EXPECT_DOUBLE_EQ(v.timestamp_seconds(ids.timestamp_begin + 50), 1.0);

  const speech::ModelConfig& c = model->config();
  // Pairs are (layer, head). {2, 0} is valid because this model has three decoder layers; with
  // two, the same pair is refused, as a broken-model case below shows.
  EXPECT_EQ(c.alignment_heads, (std::vector<std::pair<int, int>>{{2, 0}, {0, 3}}));
  EXPECT_EQ(c.lang_ids, (std::vector<int>{265, 266, 267}));
  EXPECT_EQ(c.suppress_ids, (std::vector<int>{1, 2, 7}));
  EXPECT_EQ(c.suppress_ids_begin, (std::vector<int>{220, 263}));
}

TEST(ModelLoading, FallsBackWhenConfigIsAbsent) {
  test::TempDir dir;
  // Half of four layers leaves layers 2 and 3, and two heads in each give the four pairs expected
  // below.
  make_case({"model", dir.path().string(), "--layers", "1", "--decoder-layers", "4", "--heads", "2",
             "--d-model", "32", "--no-config", "--version", "5"});
  const auto model = speech::WhisperModel::load(dir.path());
  // Every head of the last half of the decoder layers.
  EXPECT_EQ(model->config().alignment_heads,
            (std::vector<std::pair<int, int>>{{2, 0}, {2, 1}, {3, 0}, {3, 1}}));
  // Without a config the language ids come from the vocabulary's own language tokens.
  EXPECT_EQ(model->config().lang_ids, (std::vector<int>{265, 266, 267}));
  EXPECT_TRUE(model->config().suppress_ids.empty());
}

TEST(ModelLoading, ComputeTypesResolve) {
  test::TempDir f16, i8;
  make_case({"model", f16.path().string(), "--weights", "float16"});
  make_case({"model", i8.path().string(), "--weights", "int8"});
  const std::pair<std::string, std::string> cases[] = {
      {"int8", "int8"},          {"int8_float16", "int8"}, {"int8_float32", "int8"}, {"auto", "int8"},
      {"float32", "float32"},    {"float16", "float32"},   {"bfloat16", "float32"},
  };
  // All of these load the float16 model, so the result comes from the request: "auto" and the int8
  // variants give int8, and the three float types run as float32. "default", checked after the
  // loop, follows the stored weights instead.
  for (const auto& [requested, resolved] : cases) {
    SCOPED_TRACE(requested);
    EXPECT_EQ(speech::WhisperModel::load(f16.path(), {.compute_type = requested})->compute_type(), resolved);
  }
  EXPECT_EQ(speech::WhisperModel::load(f16.path(), {.compute_type = "default"})->compute_type(), "float32");
  EXPECT_EQ(speech::WhisperModel::load(i8.path(), {.compute_type = "default"})->compute_type(), "int8");
}

// The same weights written in every binary version (and the older Whisper spec revision, whose
// activation enum differs) load to the same network.
TEST(ModelLoading, OlderBinaryVersionsGiveTheSameNetwork) {
  test::TempDir root;
  std::vector<float> reference;
  const std::vector<std::vector<std::string>> variants = {
      {"--version", "6"}, {"--version", "4"}, {"--version", "3"}, {"--version", "1"},
      {"--version", "6", "--revision", "2"},
  };
  for (const auto& variant : variants) {
    // The joined flags, such as --version6--revision2, name the directory, so variants must differ
    // or one would write over another's model.
    std::string name;
    for (const auto& a : variant) name += a;
    SCOPED_TRACE(name);
    const fs::path dir = root.path() / name;
    // Using float32 both on disk and in the engine avoids quantizing, so the logits can be
    // compared exactly rather than within a tolerance.
    std::vector<std::string> args = {"model", dir.string(), "--weights", "float32", "--untied"};
    args.insert(args.end(), variant.begin(), variant.end());
    make_case(args);
    const auto model = speech::WhisperModel::load(dir, {.compute_type = "float32"});
    const std::vector<float> logits = first_logits(model);
    if (reference.empty())
      reference = logits;
    else
      EXPECT_EQ(logits, reference);
  }
}

// One way to spoil a model. `options` act while make_case writes the directory, `damage` edits the
// finished files and may be null, and `name` is also the directory's name, so it must be unique
// within the table.
struct BrokenModel {
  const char* name;
  std::vector<std::string> options;            // for make_case.py
  std::function<void(const fs::path&)> damage;  // applied to the written directory
  std::string expected;                         // part of the message
};

TEST(ModelLoading, BrokenDirectoriesFailWithMessagesNamingFileAndVariable) {
  // The numbers in the messages rely on make_case's default model: 325 tokens, so one appended
  // line makes 326, and 2 decoder layers of 4 heads, so alignment head [2, 0] points at a third
  // layer. The bias holds 64 float16 values, 128 bytes, and is written one byte too long. Version
  // bytes are little-endian, and the explicit length 4 keeps the NULs that would otherwise end the
  // string.
  const BrokenModel cases[] = {
      {"newer version", {}, [](const fs::path& d) { patch(d / "model.bin", 0, std::string("\x07\0\0\0", 4)); },
       "model.bin: unsupported binary version 7 (this engine reads versions 1 to 6)"},
      {"version 0", {}, [](const fs::path& d) { patch(d / "model.bin", 0, std::string(4, '\0')); },
       "unsupported binary version 0"},
      {"other spec", {"--spec-name", "TransformerSpec"}, nullptr, "holds a TransformerSpec model, not a Whisper model"},
      {"newer revision", {"--revision", "4"}, nullptr, "Whisper spec revision 4 is newer than this engine reads"},
      {"missing variable", {"--omit", "decoder/layer_1/ffn/linear_0/bias", "--omit", "decoder/layer_1/ffn/linear_0/weight"},
       nullptr, "model.bin: missing variable 'decoder/layer_1/ffn/linear_0/weight'"},
      {"missing layer marker", {"--omit", "encoder/layer_1/self_attention/linear_0/weight"}, nullptr,
       "missing variable 'encoder/layer_1/self_attention/linear_0/weight'"},
      {"missing conv", {"--omit", "encoder/conv1/weight"}, nullptr, "missing variable 'encoder/conv1/weight'"},
      {"payload size", {"--bad-payload", "decoder/layer_0/ffn/linear_1/bias"}, nullptr,
       "variable 'decoder/layer_0/ffn/linear_1/bias' has an invalid payload size: 129 bytes for shape [64] of "
       "float16 (expected 128)"},
      {"shape", {"--transpose", "encoder/layer_1/ffn/linear_1/weight"}, nullptr,
       "variable 'encoder/layer_1/ffn/linear_1/weight' has shape [128, 64], expected [64, 128]"},
      {"int8 without scale", {"--weights", "int8", "--omit", "decoder/layer_0/attention/linear_2/weight_scale"}, nullptr,
       "variable 'decoder/layer_0/attention/linear_2/weight' is int8 but has no "
       "decoder/layer_0/attention/linear_2/weight_scale"},
      {"unknown dtype", {"--weights", "float32"},
       [](const fs::path& d) {
         // The first record after the header is "decoder/activation" (sorted names): version,
         // name length and "WhisperSpec\0", revision, count, then the record's name and rank.
         const size_t record = 4 + 2 + 12 + 4 + 4;
         // record is 26. Adding the 2-byte name length, the 18 characters, the NUL and the rank
         // byte gives 48. No dimensions lie between rank and dtype for this variable, so the sum
         // has no term for them.
         const size_t dtype = record + 2 + std::string("decoder/activation").size() + 1 + 1;
         patch(d / "model.bin", dtype, "\x09");
       },
       "variable 'decoder/activation' has unknown dtype id 9"},
      {"no model.bin", {}, [](const fs::path& d) { fs::remove(d / "model.bin"); },
       "model.bin: No such file or directory"},
      {"no vocabulary", {}, [](const fs::path& d) { fs::remove(d / "vocabulary.json"); },
       "no vocabulary.json or vocabulary.txt in the model directory"},
      {"vocabulary too long", {"--vocabulary", "txt"},
       [](const fs::path& d) { std::ofstream(d / "vocabulary.txt", std::ios::app) << "extra\n"; },
       "vocabulary.txt has 326 tokens but"},
      {"vocabulary without a special token", {},
       [](const fs::path& d) {
         std::string v = test::read_file(d / "vocabulary.json");
         // The replacement has the same 18 characters and keeps the token count, so the load fails
         // on the missing special token and not on a size mismatch.
         v.replace(v.find("\"<|notimestamps|>\""), 18, "\"<|notimestampz|>\"");
         test::write_file(d / "vocabulary.json", v);
       },
       "vocabulary.json: the vocabulary has no <|notimestamps|> token"},
      {"config not JSON", {}, [](const fs::path& d) { test::write_file(d / "config.json", "{\"lang_ids\": [1,"); },
       "config.json: not valid JSON"},
      {"alignment head out of range", {},
       [](const fs::path& d) { test::write_file(d / "config.json", "{\"alignment_heads\": [[2, 0]]}"); },
       "config.json: alignment head [2, 0] is outside the decoder's 2 layers of 4 heads"},
      {"config id out of range", {},
       [](const fs::path& d) { test::write_file(d / "config.json", "{\"suppress_ids\": [1, 100000]}"); },
       "config.json: token id 100000 is outside the vocabulary of 325"},
  };
  test::TempDir root;
  for (const BrokenModel& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root.path() / c.name;
    std::vector<std::string> args = {"model", dir.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    make_case(args);
    // Damage has to come after make_case, which writes the files it edits. Calling an empty
    // std::function would throw, hence the check.
    if (c.damage) c.damage(dir);
    const std::string message = load_error(dir);
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
  }
}

TEST(ModelLoading, RejectsOtherDevicesAndComputeTypes) {
  test::TempDir dir;
  make_case({"model", dir.path().string()});
  EXPECT_EQ(load_error(dir.path(), {.device = "cuda"}),
            "device 'cuda' is not supported: this engine runs on the CPU only");
  EXPECT_NE(load_error(dir.path(), {.compute_type = "int4"}).find("compute type 'int4' is not supported"),
            std::string::npos);
  EXPECT_NE(load_error(dir.path() / "absent").find("does not exist"), std::string::npos);
}

// Truncation anywhere and random byte damage either load or fail with ModelError, never crash
// or read outside the file (the sanitizer build checks the latter).
TEST(ModelLoading, SurvivesTruncationAndCorruption) {
  test::TempDir dir;
  make_case({"model", dir.path().string(), "--weights", "int8", "--others", "float16", "--layers", "1",
             "--d-model", "32", "--heads", "2", "--ffn", "32"});
  const fs::path bin = dir.path() / "model.bin";
  const std::string original = test::read_file(bin);
  // The fixed seed makes the cuts and the damage repeat from run to run.
  std::mt19937 rng(7);
  int failures = 0;
  for (int i = 0; i < 40; ++i) {
    // The first round tries an empty file. The remainder is below the original size, so every cut
    // loses at least one byte and must fail.
    const size_t length = i == 0 ? 0 : rng() % original.size();
    test::write_file(bin, original.substr(0, length));
    const std::string message = load_error(dir.path());
    EXPECT_NE(message, "") << "truncated to " << length;
    failures += message.find("truncated") != std::string::npos;
  }
  EXPECT_GT(failures, 30);  // most cut points fall inside a record
  // Damage the structure (header and record fields), where it matters most.
  for (int i = 0; i < 40; ++i) {
    // Starts from the original again, so damage doesn't pile up between rounds. Up to three of the
    // first 4096 bytes change, and the file must be at least that long for the index to be valid.
    std::string damaged = original;
    for (int k = 0; k < 3; ++k) damaged[rng() % 4096] = static_cast<char>(rng());
    test::write_file(bin, damaged);
    // The message is ignored because some changes can still leave a loadable file. A round fails
    // only through a crash or an exception other than ModelError.
    load_error(dir.path());
  }
}

TEST(ModelLoading, ModelOutlivesItsCallersAndServesSessionsOnThreads) {
  test::TempDir dir;
  make_case({"model", dir.path().string()});
  auto model = speech::WhisperModel::load(dir.path());
  const std::vector<float> expected = first_logits(model);
  std::vector<std::vector<float>> results(3);
  std::vector<std::thread> threads;
  // Each thread runs its own session on the one shared model and writes only its own element of
  // results. The vector has its final size before the threads start, so the references stay valid,
  // and the joins come before the results are read.
  for (auto& r : results) threads.emplace_back([&model, &r] { r = first_logits(model); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}
