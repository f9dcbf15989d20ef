# Writes the benchmark schema OUT (cmake -DOUT=file -P pb_schema.cmake): the
# message the encode and decode rows use (nested, repeated, map and enum
# fields) and filler types up to 50 in all, each with a spread of field
# types and a reference to the type before it, as an application's schema
# would have.
set(text "syntax = \"proto3\";\npackage bench;\n\n")
string(APPEND text "enum Kind { KIND_NONE = 0; KIND_WAN = 1; KIND_LAN = 2; KIND_WIFI = 3; }\n")
string(APPEND text "message Addr { string ip = 1; uint32 port = 2; Kind kind = 3; }\n")
string(APPEND text "message Flow {\n  uint64 id = 1;\n  string name = 2;\n  Addr src = 3;\n"
                   "  Addr dst = 4;\n  repeated uint32 ports = 5;\n  repeated Addr hops = 6;\n"
                   "  map<string, int32> counters = 7;\n  Kind kind = 8;\n  bool active = 9;\n"
                   "  double ratio = 10;\n}\n")
# Addr, Flow, its map entry and Kind are 4 types; 46 fillers make 50.
set(previous Flow)
foreach(i RANGE 1 46)
  string(APPEND text "message Filler${i} {\n  int32 a = 1;\n  int64 b = 2;\n  string c = 3;\n"
                     "  bytes d = 4;\n  repeated sint32 e = 5;\n  fixed64 f = 6;\n"
                     "  ${previous} g = 7;\n  Kind h = 8;\n}\n")
  set(previous Filler${i})
endforeach()
file(WRITE ${OUT} "${text}")
