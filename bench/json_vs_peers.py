#!/usr/bin/python3
"""JSON text parse and write speed beside Python's json, ujson, rapidjson and
simdjson, on a generated 20 MB record document and a string-heavy one, in MB/s of
the text. Ours and simdjson run in bench_json (a Release build with
-DTESSALY_BENCH=ON; simdjson is linked when libsimdjson-dev is installed); the
Python peers are timed here. Ratios are ours / peer (above 1 means we are faster).
Parses are timed call by call on both sides, the fastest of 30 in the thread's
processor time (a loaded machine shows least that way); the rest as the fastest of
seven runs.

A third row writes 100,000 records held as objects (ObjectToJSON of each, and
ListToJSON of all) beside json.dumps of the same records as dictionaries (our list
text must load back to exactly those dictionaries), then reads the texts back into
objects (ToObject of each by both front ends, ToList of all) beside json.loads.

Run:  /usr/bin/python3 bench/json_vs_peers.py [build/release/bench/bench_json]
"""

import json
import os
import random
import subprocess
import sys
import tempfile
import time


def records(size):
    rng = random.Random(1)
    rows = []
    total = 0
    while total < size:
        row = {"id": rng.randrange(10 ** 9), "name": "user%d" % rng.randrange(10 ** 6),
               "score": rng.random() * 1000, "active": rng.random() < 0.5, "tags": ["a", "bb", "ccc"][:rng.randrange(4)],
               "address": {"city": "City%d" % rng.randrange(1000), "zip": "%05d" % rng.randrange(10 ** 5)}, "note": None}
        rows.append(row)
        total += 160
    return json.dumps(rows, separators=(",", ":"))


def strings(size):
    rng = random.Random(2)
    words = ["alpha", "beta", "gamma", "d\u00e9lta", "\u03b5psilon", "quote\"d", "back\\slash", "tab\there", "\u4e2d\u6587"]
    rows = []
    total = 0
    while total < size:
        text = " ".join(rng.choice(words) for _ in range(rng.randrange(20, 60)))
        rows.append(text)
        total += len(text) + 3
    return json.dumps({"texts": rows}, ensure_ascii=False, separators=(",", ":"))


# Look-alikes of the three documents JSON readers are usually compared on; the
# documents themselves are not shipped, so these keep their shapes and sizes.
def twitter(count=250):
    """Search results: small objects with many members, mostly short strings (half of
    them Japanese text in raw UTF-8, some with escapes), 64-bit ids, nulls and
    Booleans, indented by one blank per level like the original."""
    rng = random.Random(3)
    kana = [chr(c) for c in range(0x3041, 0x3097)] + [chr(c) for c in range(0x4e00, 0x4e40)]
    def text(n):
        return "".join(rng.choice(kana) if rng.random() < 0.8 else rng.choice("abc @#\n/")
                       for _ in range(n))
    def user(i):
        uid = rng.randrange(10 ** 9, 3 * 10 ** 9)
        return {"id": uid, "id_str": str(uid), "name": text(6), "screen_name": "user_%d" % i,
                "location": text(rng.randrange(0, 8)), "description": text(rng.randrange(20, 80)),
                "url": None if rng.random() < 0.7 else "http://t.co/%x" % rng.randrange(10 ** 8),
                "entities": {"description": {"urls": []}}, "protected": False,
                "followers_count": rng.randrange(10 ** 4), "friends_count": rng.randrange(10 ** 4),
                "listed_count": rng.randrange(100), "created_at": "Sun Aug 31 00:29:15 +0000 2014",
                "favourites_count": rng.randrange(10 ** 4), "utc_offset": None, "time_zone": None,
                "geo_enabled": rng.random() < 0.5, "verified": False, "statuses_count": rng.randrange(10 ** 5),
                "lang": "ja", "contributors_enabled": False, "is_translator": False,
                "profile_background_color": "C0DEED",
                "profile_background_image_url": "http://abs.twimg.com/images/themes/theme1/bg.png",
                "profile_image_url": "http://pbs.twimg.com/profile_images/%d/normal.jpeg" % uid,
                "profile_link_color": "0084B4", "profile_sidebar_fill_color": "DDEEF6",
                "profile_use_background_image": True, "default_profile": True, "following": False,
                "follow_request_sent": False, "notifications": False}
    statuses = []
    for i in range(count):
        sid = rng.randrange(5 * 10 ** 17, 6 * 10 ** 17)
        statuses.append({
            "metadata": {"result_type": "recent", "iso_language_code": "ja"},
            "created_at": "Sun Aug 31 00:29:15 +0000 2014", "id": sid, "id_str": str(sid),
            "text": text(rng.randrange(30, 140)),
            "source": "<a href=\"http://twitter.com/download/iphone\" rel=\"nofollow\">Twitter for iPhone</a>",
            "truncated": False, "in_reply_to_status_id": None, "in_reply_to_user_id": None,
            "in_reply_to_screen_name": None, "user": user(i), "geo": None, "coordinates": None,
            "place": None, "contributors": None, "retweet_count": rng.randrange(100),
            "favorite_count": rng.randrange(100),
            "entities": {"hashtags": [], "symbols": [], "urls": [],
                         "user_mentions": [{"screen_name": "user_%d" % rng.randrange(count), "name": text(5),
                                            "id": sid // 1000, "id_str": str(sid // 1000),
                                            "indices": [0, rng.randrange(5, 15)]}]},
            "favorited": False, "retweeted": False, "lang": "ja"})
    doc = {"statuses": statuses,
           "search_metadata": {"completed_in": 0.087, "max_id": 505874924095815681,
                               "query": "%E4%B8%80", "count": count, "since_id": 0}}
    # Some strings carry escapes the way the original's do (\u escapes beside raw text).
    return json.dumps(doc, ensure_ascii=False, indent=1).replace("\u3042", "\\u3042")


def canada(rings=240, points=230):
    """A feature collection of polygons: huge arrays of [longitude, latitude] pairs of
    floats printed with 15-17 significant digits, as the original's are."""
    rng = random.Random(4)
    coordinates = []
    for _ in range(rings):
        lon, lat = rng.uniform(-140, -50), rng.uniform(42, 80)
        ring = []
        for _ in range(points):
            lon += rng.uniform(-0.01, 0.01)
            lat += rng.uniform(-0.01, 0.01)
            ring.append([lon, lat])
        coordinates.append(ring)
    doc = {"type": "FeatureCollection",
           "features": [{"type": "Feature", "properties": {"name": "Canada"},
                         "geometry": {"type": "Polygon", "coordinates": coordinates}}]}
    return json.dumps(doc, separators=(",", ":"))


def citm(events=360, performances=480):
    """A catalogue: objects keyed by integer ids (names, events, topic lists) and a long
    array of performances with nested price and seat-area objects holding integers
    and nulls, indented by four blanks like the original."""
    rng = random.Random(5)
    ids = lambda n: [rng.randrange(10 ** 8, 4 * 10 ** 8) for _ in range(n)]
    words = ["Arri\u00e8re-sc\u00e8ne", "central", "1er balcon", "Parterre", "Loge", "Abonn\u00e9", "Salle"]
    names = lambda n: {str(i): " ".join(rng.sample(words, 2)) for i in ids(n)}
    event_ids = ids(events)
    area_ids = ids(60)
    doc = {"areaNames": {str(i): " ".join(rng.sample(words, 2)) for i in area_ids},
           "audienceSubCategoryNames": names(8), "blockNames": {},
           "events": {str(e): {"description": None, "id": e, "logo": None if rng.random() < 0.8 else "/images/UE0AAAAACEKo6QAAAAVDSVRN",
                               "name": " ".join(rng.sample(words, 3)), "subTopicIds": ids(rng.randrange(1, 5)),
                               "subjectCode": None, "subtitle": None, "topicIds": ids(rng.randrange(1, 4))}
                      for e in event_ids},
           "performances": [{"eventId": rng.choice(event_ids), "id": rng.randrange(10 ** 8, 4 * 10 ** 8), "logo": None,
                             "name": None,
                             "prices": [{"amount": rng.randrange(10 ** 4, 2 * 10 ** 5),
                                         "audienceSubCategoryId": rng.randrange(10 ** 8, 4 * 10 ** 8),
                                         "seatCategoryId": rng.randrange(10 ** 8, 4 * 10 ** 8)}
                                        for _ in range(rng.randrange(1, 6))],
                             "seatCategories": [{"areas": [{"areaId": rng.choice(area_ids), "blockIds": []}
                                                           for _ in range(rng.randrange(1, 12))],
                                                 "seatCategoryId": rng.randrange(10 ** 8, 4 * 10 ** 8)}
                                                for _ in range(rng.randrange(1, 5))],
                             "seatMapImage": None, "start": 1372701600000 + rng.randrange(10 ** 9),
                             "venueCode": "PLEYEL_PLEYEL"} for _ in range(performances)],
           "seatCategoryNames": names(64), "subTopicNames": names(20), "subjectNames": {},
           "topicNames": names(10),
           "topicSubTopics": {str(t): ids(rng.randrange(1, 8)) for t in ids(10)},
           "venueNames": {"PLEYEL_PLEYEL": "Salle Pleyel"}}
    return json.dumps(doc, ensure_ascii=False, indent=4)


def object_records(count):
    """The records bench_json builds as objects, as dictionaries."""
    tags = ["a", "bb", "ccc"]
    return [{"id": (i * 7919) % 10 ** 9, "name": "user%d" % ((i * 31) % 10 ** 6), "score": (i % 1000) * 0.731,
             "active": i % 2 == 0, "tags": tags[:i % 4],
             "address": {"city": "City%d" % (i % 1000), "zip": "%05d" % ((i * 13) % 10 ** 5)}, "note": None}
            for i in range(count)]


def object_rows(exe, count=100000):
    rows = object_records(count)
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "objects.json")
        run = subprocess.run([exe, "objects", str(count), out], check=True, capture_output=True, text=True)
        with open(out, encoding="utf-8") as f:
            ours_text = f.read()
    if json.loads(ours_text) != rows:
        sys.exit("ListToJSON text differs from the records")
    ours = dict(line.split()[1:] for line in run.stdout.splitlines())
    size = len(ours_text.encode("utf-8")) / 1e6
    each = size / best(lambda: [json.dumps(r, separators=(",", ":"), ensure_ascii=False) for r in rows])
    whole = size / best(lambda: json.dumps(rows, separators=(",", ":"), ensure_ascii=False))
    print("objects (%d records, %.1f MB)" % (count, size))
    print("  ours       each %8.1f MB/s   list %8.1f MB/s" % (float(ours["ours_each"]), float(ours["ours_list"])))
    print("  json       each %8.1f MB/s   list %8.1f MB/s   ours/peer %.2f %.2f"
          % (each, whole, float(ours["ours_each"]) / each, float(ours["ours_list"]) / whole))
    texts = [json.dumps(r, separators=(",", ":"), ensure_ascii=False) for r in rows]
    loads_each = size / best(lambda: [json.loads(t) for t in texts])
    loads_list = size / best(lambda: json.loads(ours_text))
    print("  read: ours each (text) %.1f MB/s, each (tree) %.1f MB/s, list %.1f MB/s"
          % (float(ours["ours_read_each"]), float(ours["ours_read_tree"]), float(ours["ours_read_list"])))
    print("  read: json each %.1f MB/s, list %.1f MB/s   ours/peer %.2f (text) %.2f (tree) %.2f (list)"
          % (loads_each, loads_list, float(ours["ours_read_each"]) / loads_each,
             float(ours["ours_read_tree"]) / loads_each, float(ours["ours_read_list"]) / loads_list))


def best(op, repeat=7, clock=time.perf_counter):
    """The fastest of `repeat` runs by `clock` (seven by the wall clock, as bench_json
    takes the fastest of seven trials)."""
    times = []
    for _ in range(repeat):
        start = clock()
        op()
        times.append(clock() - start)
    return min(times)


def fastest_call(op, runs=30):
    """The fastest single call in this thread's processor time, as bench_json times its
    parse: on a loaded machine preemptions land more often in long timing windows, so
    both sides are timed call by call and by the processor time the thread got."""
    return best(op, runs, time.thread_time)


def peers():
    out = {"json": (json.loads, lambda v: json.dumps(v, separators=(",", ":"), ensure_ascii=False))}
    try:
        import ujson
        out["ujson"] = (ujson.loads, lambda v: ujson.dumps(v, ensure_ascii=False))
    except ImportError:
        pass
    try:
        import rapidjson
        out["rapidjson"] = (rapidjson.loads, lambda v: rapidjson.dumps(v, ensure_ascii=False))
    except ImportError:
        pass
    return out


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/bench_json"
    object_rows(exe)
    docs = {"twitter": twitter(), "canada": canada(), "citm": citm(),
            "records": records(20 * 10 ** 6), "strings": strings(20 * 10 ** 6)}
    with tempfile.TemporaryDirectory() as tmp:
        paths = {}
        for name, text in docs.items():
            paths[name] = os.path.join(tmp, name + ".json")
            with open(paths[name], "w", encoding="utf-8") as f:
                f.write(text)
        run = subprocess.run([exe, "text"] + list(paths.values()), check=True, capture_output=True, text=True)
    rows = {}
    for line in run.stdout.splitlines():
        path, what, mbps = line.split()
        rows[(os.path.basename(path)[:-5], what)] = float(mbps)
    for name, text in docs.items():
        size = len(text.encode("utf-8")) / 1e6
        print("%s (%.1f MB)" % (name, size))
        ours_parse, ours_write = rows[(name, "ours_parse")], rows[(name, "ours_write")]
        print("  %-10s parse %8.1f MB/s   write %8.1f MB/s" % ("ours", ours_parse, ours_write))
        for peer in ("simdjson",):
            if (name, peer + "_parse") in rows:
                p, w = rows[(name, peer + "_parse")], rows[(name, peer + "_write")]
                print("  %-10s parse %8.1f MB/s   write %8.1f MB/s   ours/peer %.2f %.2f"
                      % (peer, p, w, ours_parse / p, ours_write / w))
        for peer, (loads, dumps) in peers().items():
            value = loads(text)
            p = size / fastest_call(lambda: loads(text))
            w = size / best(lambda: dumps(value))
            print("  %-10s parse %8.1f MB/s   write %8.1f MB/s   ours/peer %.2f %.2f"
                  % (peer, p, w, ours_parse / p, ours_write / w))


if __name__ == "__main__":
    main()
