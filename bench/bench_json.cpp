// JSON text and BSON through the value tree, in MB/s of the input, beside simdjson
// and libbson where the benchmark build found them (driven by json_vs_peers.py and
// bson_vs_peers.py).
//
//   bench_json text FILE...   parse and write rows for each JSON file
//   bench_json bson FILE...   decode and encode rows for each file of BSON documents
//   bench_json objects COUNT OUT  ObjectToJSON of COUNT records (the records of
//                             json_vs_peers.py), one by one and as one list (the list
//                             text goes to OUT for the script to check), then the texts
//                             read back into objects by both front ends
//   bench_json memory text|stream|bson FILE  one document read once, through FromText
//                             (the text in memory first), FromStream (from the file) or,
//                             for a BSON file, FromBinaryStream: the
//                             growth of the peak resident set over the resident set
//                             before the read, and what the tree still holds once read,
//                             in KiB (driven by json_memory.py, a process per document)

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "runtime/RtlUnits.h"
#include "json/HxJson.h"
#include "json/HxJsonSerializator.h"
#include "json/JsonUnits.h"

#ifdef TESSALY_HAVE_SIMDJSON
#include <simdjson.h>
#endif
#ifdef TESSALY_HAVE_LIBBSON
#include <bson/bson.h>
#endif

using namespace tessaly;

namespace {

std::string ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

double MBps(size_t bytes, double ns) {
    return static_cast<double>(bytes) / (ns / 1e9) / 1e6;
}

// ns of the fastest single call of `op` in this thread's processor time, over `runs`
// calls: the peer's parse is timed the same way (json_vs_peers.py), so that a loaded
// machine's preemptions, which land more often in long timing windows, favour neither.
double FastestCall(const std::function<void()>& op, int runs) {
    double best = 0;
    for (int run = 0; run < runs; ++run) {
        timespec start{}, end{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        op();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
        const double ns = static_cast<double>(end.tv_sec - start.tv_sec) * 1e9 +
                          static_cast<double>(end.tv_nsec - start.tv_nsec);
        if (run == 0 || ns < best)
            best = ns;
    }
    return best;
}

void TextRows(const char* path) {
    const std::string text = ReadFile(path);
    TJSONDeserializer reader;
    TJSONSerializer writer;
    // Each timed parse builds one tree and frees it, as json.loads's result is freed
    // within the peer's timed call; two trees alive at once would time the heap.
    const double parse = FastestCall([&] { TQvJSONValuePtr once = reader.FromText(text); }, 30);
    TQvJSONValuePtr tree = reader.FromText(text);
    std::string out;
    const double write = bench::TimeIt([&] { writer.ToText(tree.get(), out); });
    std::printf("%s ours_parse %.1f\n", path, MBps(text.size(), parse));
    std::printf("%s ours_write %.1f\n", path, MBps(text.size(), write));
#ifdef TESSALY_HAVE_SIMDJSON
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(text);
    const double simd = FastestCall(
        [&] {
            simdjson::dom::element doc;
            if (parser.parse(padded).get(doc))
                std::abort();
        },
        30);
    std::printf("%s simdjson_parse %.1f\n", path, MBps(text.size(), simd));
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc))
        std::abort();
    const double simdWrite = bench::TimeIt([&] { out = simdjson::minify(doc); });
    std::printf("%s simdjson_write %.1f\n", path, MBps(text.size(), simdWrite));
#endif
}

#ifdef TESSALY_HAVE_LIBBSON
// Decoding: every element visited, documents and arrays recursively.
size_t Walk(bson_iter_t* it) {
    size_t n = 0;
    while (bson_iter_next(it)) {
        ++n;
        if (BSON_ITER_HOLDS_DOCUMENT(it) || BSON_ITER_HOLDS_ARRAY(it)) {
            bson_iter_t child;
            if (bson_iter_recurse(it, &child))
                n += Walk(&child);
        } else if (BSON_ITER_HOLDS_UTF8(it)) {
            uint32_t length;
            n += bson_iter_utf8(it, &length)[0] != 0;
        }
    }
    return n;
}

// Encoding: the document built again element by element.
void Copy(bson_iter_t* it, bson_t* out) {
    while (bson_iter_next(it)) {
        const char* key = bson_iter_key(it);
        if (BSON_ITER_HOLDS_DOCUMENT(it) || BSON_ITER_HOLDS_ARRAY(it)) {
            const bool array = BSON_ITER_HOLDS_ARRAY(it);
            bson_iter_t child;
            bson_iter_recurse(it, &child);
            bson_t sub;
            if (array)
                bson_append_array_begin(out, key, -1, &sub);
            else
                bson_append_document_begin(out, key, -1, &sub);
            Copy(&child, &sub);
            if (array)
                bson_append_array_end(out, &sub);
            else
                bson_append_document_end(out, &sub);
        } else {
            bson_append_iter(out, key, -1, it);
        }
    }
}
#endif

void BsonRows(const char* path) {
    const std::string data = ReadFile(path);
    TMemoryStream input;
    input.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
    std::vector<TQvJSONValuePtr> trees;
    TJSONDeserializer reader;
    const double decode = bench::TimeIt([&] {
        trees.clear();
        input.SetPosition(0);
        while (input.Position() < input.Size())
            trees.push_back(reader.FromBinaryStream(&input));
    });
    TJSONSerializer writer;
    TMemoryStream output;
    const double encode = bench::TimeIt([&] {
        for (const auto& tree : trees)
            writer.ToBinary(tree.get(), &output);
    });
    std::printf("%s ours_decode %.1f\n", path, MBps(data.size(), decode));
    std::printf("%s ours_encode %.1f\n", path, MBps(data.size(), encode));
#ifdef TESSALY_HAVE_LIBBSON
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    size_t visited = 0;
    const double lDecode = bench::TimeIt([&] {
        bson_reader_t* r = bson_reader_new_from_data(bytes, data.size());
        const bson_t* doc;
        bool eof = false;
        while ((doc = bson_reader_read(r, &eof)) != nullptr) {
            bson_iter_t it;
            bson_iter_init(&it, doc);
            visited += Walk(&it);
        }
        bson_reader_destroy(r);
    });
    const double lEncode = bench::TimeIt([&] {
        bson_reader_t* r = bson_reader_new_from_data(bytes, data.size());
        const bson_t* doc;
        bool eof = false;
        while ((doc = bson_reader_read(r, &eof)) != nullptr) {
            bson_iter_t it;
            bson_iter_init(&it, doc);
            bson_t out = BSON_INITIALIZER;
            Copy(&it, &out);
            bson_destroy(&out);
        }
        bson_reader_destroy(r);
    });
    std::printf("%s libbson_decode %.1f\n", path, MBps(data.size(), lDecode));
    std::printf("%s libbson_encode %.1f\n", path, MBps(data.size(), lEncode));
#endif
}

// The record of the object rows: the fields of json_vs_peers.py's records, each kind
// the serializer writes at its own pace (a nested object, a string list, a null wrapper).
class TBenchAddress : public TSerializedObject {
    TESSALY_CLASS(TBenchAddress, TSerializedObject)
public:
    std::string FCity;
    std::string FZip;
};

class TBenchRecord : public TSerializedObject {
    TESSALY_CLASS(TBenchRecord, TSerializedObject)
public:
    int32_t FId = 0;
    std::string FName;
    double FScore = 0;
    bool FActive = false;
    std::unique_ptr<TStringList> FTags = std::make_unique<TStringList>();
    std::unique_ptr<TBenchAddress> FAddress = std::make_unique<TBenchAddress>();
    std::unique_ptr<StringNullable> FNote = std::make_unique<StringNullable>();
};

void ObjectRows(int count, const char* outPath) {
    RegisterClass<TBenchAddress, TSerializedObject>(
        [](TClassBuilder<TBenchAddress>& b) {
            b.Field("city", &TBenchAddress::FCity);
            b.Field("zip", &TBenchAddress::FZip);
        },
        DefaultFactory<TBenchAddress>());
    RegisterClass<TBenchRecord, TSerializedObject>(
        [](TClassBuilder<TBenchRecord>& b) {
            b.Field("id", &TBenchRecord::FId);
            b.Field("name", &TBenchRecord::FName);
            b.Field("score", &TBenchRecord::FScore);
            b.Field("active", &TBenchRecord::FActive);
            b.Field("tags", &TBenchRecord::FTags, ClassTypeInfoOf<TStrings>());
            b.Field("address", &TBenchRecord::FAddress);
            b.Field("note", &TBenchRecord::FNote);
        },
        DefaultFactory<TBenchRecord>());
    TSerializedList list(ClassInfoOf<TBenchRecord>());
    static const char* tags[] = {"a", "bb", "ccc"};
    for (int i = 0; i < count; ++i) {
        auto* r = new TBenchRecord;
        r->FId = static_cast<int32_t>((int64_t(i) * 7919) % 1000000000);
        r->FName = "user" + std::to_string((int64_t(i) * 31) % 1000000);
        r->FScore = (i % 1000) * 0.731;
        r->FActive = i % 2 == 0;
        for (int t = 0; t < i % 4; ++t)
            r->FTags->Add(tags[t]);
        r->FAddress->FCity = "City" + std::to_string(i % 1000);
        char zip[8];
        std::snprintf(zip, sizeof zip, "%05d", static_cast<int>((int64_t(i) * 13) % 100000));
        r->FAddress->FZip = zip;
        list.Add(r);
    }
    TObjectSerializer serializer;
    size_t bytes = 0;
    const double each = bench::TimeIt([&] {
        bytes = 0;
        for (int i = 0; i < count; ++i)
            bytes += serializer.ObjectToJSON(list.Item(i)).size();
    });
    std::string whole;
    const double all = bench::TimeIt([&] { whole = serializer.ListToJSON(&list); });
    std::printf("objects ours_each %.1f\n", MBps(bytes, each));
    std::printf("objects ours_list %.1f\n", MBps(whole.size(), all));
    std::ofstream(outPath, std::ios::binary) << whole;

    // Reading them back: each record's text into a new object by both front ends, and
    // the list text into a new list.
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i)
        texts.push_back(serializer.ObjectToJSON(list.Item(i)));
    TTextToObjectDeserializer text;
    const TClassInfo* cls = ClassInfoOf<TBenchRecord>();
    const double readEach = bench::TimeIt([&] {
        for (const std::string& t : texts)
            text.ToObject(t, cls);
    });
    TJSONDeserializer reader;
    TJSONToObjectDeserializer tree;
    const double readTree = bench::TimeIt([&] {
        for (const std::string& t : texts)
            tree.ToObject(reader.FromText(t).get(), cls);
    });
    const double readList = bench::TimeIt([&] { text.ToList(whole, cls); });
    std::printf("objects ours_read_each %.1f\n", MBps(bytes, readEach));
    std::printf("objects ours_read_tree %.1f\n", MBps(bytes, readTree));
    std::printf("objects ours_read_list %.1f\n", MBps(whole.size(), readList));
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1);
    return -1;
}

// The peak is reset just before the read (writing 5 to clear_refs), so it measures
// the read alone: the text read for FromText is already resident then.
int MemoryRow(const char* mode, const char* path) {
    const bool bson = std::strcmp(mode, "bson") == 0;
    const bool stream = bson || std::strcmp(mode, "stream") == 0;
    std::string text;
    std::unique_ptr<TFileStream> file;
    if (stream)
        file = std::make_unique<TFileStream>(path, fmOpenRead | fmShareDenyNone);
    else
        text = ReadFile(path);
    TJSONDeserializer reader;
    std::ofstream("/proc/self/clear_refs") << "5";
    const long base = StatusKiB("VmRSS");
    TQvJSONValuePtr tree = bson     ? reader.FromBinaryStream(file.get())
                           : stream ? reader.FromStream(file.get())
                                    : reader.FromText(text);
    const long peak = StatusKiB("VmHWM");
    const long held = StatusKiB("VmRSS");
    if (!tree)
        return 1;
    std::printf("%s %s peak_kib %ld held_kib %ld\n", path, mode, peak - base, held - base);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "memory") == 0) {
        RegisterJsonUnits();
        StartUnits();
        const int rc = MemoryRow(argv[2], argv[3]);
        StopUnits();
        return rc;
    }
    const bool objects = argc == 4 && std::strcmp(argv[1], "objects") == 0;
    if (!objects && (argc < 3 || (std::strcmp(argv[1], "text") != 0 && std::strcmp(argv[1], "bson") != 0))) {
        std::fprintf(
            stderr,
            "usage: bench_json text|bson FILE... | objects COUNT OUT | memory text|stream|bson FILE\n");
        return 2;
    }
    RegisterJsonUnits();
    StartUnits();
    if (objects) {
        ObjectRows(std::atoi(argv[2]), argv[3]);
        StopUnits();
        return 0;
    }
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[1], "text") == 0)
            TextRows(argv[i]);
        else
            BsonRows(argv[i]);
    }
    StopUnits();
    return 0;
}
