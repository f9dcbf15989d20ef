-- c.mnf against the real ipset and iptables tools. The cases change the
-- firewall, so they only run inside the private network namespace that
-- tests/e2e/test_mnf.py sets up (VIREO_MNF_NETNS=1). That driver also puts
-- recording wrappers for ipset, iptables and reboot first in PATH: each run
-- appends its name and arguments to $MNF_CALLS, so the cases can see what
-- reached the tools, word by word, and that nothing ran at all.
local T = require "testlib"
local mnf = require "c.mnf"
local cjson = require "cjson"

local names = {"ipset_check", "ipset_create", "ipset_add", "ipset_del", "ipset_add_list",
               "ipset_del_list", "ipset_flush", "ipset_destroy", "ipset_destroy_by_prefix",
               "ipset_test", "ipset_list", "chain_new", "chain_flush", "chain_delete",
               "rule_append", "rule_insert", "rule_delete", "rule_list", "target_test"}

T.case("the module has its 19 functions", function()
  local count = 0
  for _ in pairs(mnf) do count = count + 1 end
  T.eq(count, 19, "function count")
  for _, name in ipairs(names) do T.eq(type(mnf[name]), "function", name) end
end)

if os.getenv("VIREO_MNF_NETNS") ~= "1" then
  print("skipped: firewall cases need a private network namespace; "
        .. "tests/e2e/test_mnf.py runs them under unshare -n as root")
  T.run()
  return
end

local calls_path = assert(os.getenv("MNF_CALLS"), "MNF_CALLS")
local marker = assert(os.getenv("MNF_DIR"), "MNF_DIR") .. "/pwned"

-- Every tool run so far: a list of argument lists (tool name first).
local function calls()
  local f = io.open(calls_path, "rb")
  local text = f and f:read("a") or ""
  if f then f:close() end
  local list = {}
  for record in text:gmatch("([^\30]*)\30") do
    local words = {}
    for word in record:gmatch("([^\31]*)\31") do words[#words + 1] = word end
    list[#list + 1] = words
  end
  return list
end

-- Calls mnf[name](...) and returns its result count, first result and the
-- tool runs it caused.
local function run(name, ...)
  local before = #calls()
  local function pack(...) return select("#", ...), (...) end
  local count, result = pack(mnf[name](...))
  local after = calls()
  local new = {}
  for i = before + 1, #after do new[#new + 1] = after[i] end
  return count, result, new
end

local function words(list) return table.concat(list, " | ") end

local function has(text, part)
  return type(text) == "string" and text:find(part, 1, true) ~= nil
end

local function no_marker()
  local f = io.open(marker, "r")
  if f then f:close() end
  T.eq(f, nil, "marker file " .. marker)
end

-- ---- IP sets -------------------------------------------------------------

T.case("ipset_create with defaults and with counters", function()
  local n, ok, ran = run("ipset_create", '{"setname":"vs_a","settype":"hash:ip"}')
  T.eq(n, 1); T.eq(ok, true)
  T.eq(words(ran[1]), "ipset | create | vs_a | hash:ip | hashsize | 1024 | maxelem | 65536")
  local listing = mnf.ipset_list("vs_a")
  T.check(has(listing, "hashsize 1024 maxelem 65536"), listing)
  T.check(not has(listing, "counters"), listing)

  T.eq(mnf.ipset_create('{"SetName":"vs_c","settype":"hash:net","hashsize":2048,'
                        .. '"maxelem":100,"counters":true}'), true)
  listing = mnf.ipset_list("vs_c")
  T.check(has(listing, "hashsize 2048 maxelem 100 counters"), listing)

  T.eq(mnf.ipset_create('{"setname":"vs_n","settype":"hash:ip","counters":1}'), true)
  T.check(not has(mnf.ipset_list("vs_n"), "counters"), "counters 1 is not true")
  T.eq(mnf.ipset_create('{"setname":"vs_a","settype":"hash:ip"}'), false, "exists already")
  T.eq(mnf.ipset_create('{"setname":"vs_x"}'), false, "no settype")
end)

T.case("ipset_check", function()
  T.eq(mnf.ipset_check("vs_a"), true)
  T.eq(mnf.ipset_check("vs_missing"), false)
  T.eq(mnf.ipset_check(""), true, "any set exists")
end)

T.case("ipset_add, ipset_test, ipset_del", function()
  local set = '{"setname":"vs_a"}'
  T.eq(mnf.ipset_add(set, "10.1.1.1"), true)
  T.eq(mnf.ipset_test("vs_a", "10.1.1.1"), true)
  T.eq(mnf.ipset_test("vs_a", "10.1.1.2"), false, "NOT in set")
  T.eq(mnf.ipset_test("vs_missing", "10.1.1.1"), false)
  T.eq(mnf.ipset_del(set, "10.1.1.1"), true)
  T.eq(mnf.ipset_test("vs_a", "10.1.1.1"), false)
  T.eq(mnf.ipset_del(set, "10.1.1.1"), false, "not a member")
  T.eq(mnf.ipset_add('{"name":"vs_a"}', "10.1.1.1"), false, "no setname")
  -- A number argument is used as its decimal text.
  local _, ok, ran = run("ipset_flush", 12345)
  T.eq(ok, false); T.eq(words(ran[1]), "ipset | flush | 12345")
end)

T.case("ipset_add_list and ipset_del_list batches", function()
  local set = '{"setname":"vs_a"}'
  local _, ok, ran = run("ipset_add_list", set, '["10.2.0.1", 5, "10.2.0.2"]')
  T.eq(ok, true)
  T.eq(#ran, 1); T.eq(ran[1][2], "restore"); T.eq(ran[1][3], "-f")
  T.check(ran[1][4]:match("^/tmp/ipset_adddel_%w%w%w%w%w%w$"), ran[1][4])
  T.eq(mnf.ipset_test("vs_a", "10.2.0.1"), true)
  T.eq(mnf.ipset_test("vs_a", "10.2.0.2"), true)
  T.check(has(mnf.ipset_list("vs_a"), "Number of entries: 2"), "two entries, number skipped")
  T.eq(mnf.ipset_add_list(set, "[]"), true, "empty batch")
  T.eq(mnf.ipset_del_list(set, '["10.2.0.1", {}, "10.2.0.2"]'), true)
  T.check(has(mnf.ipset_list("vs_a"), "Number of entries: 0"), "both removed")
  T.eq(mnf.ipset_add_list(set, '["10.2.0.3", "bogus"]'), false, "batch fails as a whole")
  T.eq(mnf.ipset_add_list(set, "[1,"), false, "list does not parse")
  -- An entry with a newline would smuggle a second command into the batch.
  T.eq(mnf.ipset_add_list(set, '["10.2.0.4\\ndestroy vs_n"]'), true)
  T.eq(mnf.ipset_check("vs_n"), true, "vs_n survives")
  T.eq(mnf.ipset_test("vs_a", "10.2.0.4"), false)
end)

T.case("ipset_flush and ipset_destroy", function()
  T.eq(mnf.ipset_add('{"setname":"vs_a"}', "10.3.0.1"), true)
  T.eq(mnf.ipset_flush("vs_a"), true)
  T.check(has(mnf.ipset_list("vs_a"), "Number of entries: 0"), "flushed")
  T.eq(mnf.ipset_flush("vs_missing"), false)
  T.eq(mnf.ipset_destroy("vs_n"), true)
  T.eq(mnf.ipset_check("vs_n"), false)
  T.eq(mnf.ipset_destroy("vs_n"), false, "already gone")
end)

T.case("ipset_list of one, of all, of a missing set", function()
  local one = mnf.ipset_list("vs_a")
  T.check(has(one, "Name: vs_a\n"), one)
  T.check(not has(one, "vs_c"), "only the one set")
  for _, all in ipairs({mnf.ipset_list(), mnf.ipset_list(""), mnf.ipset_list({})}) do
    T.check(has(all, "Name: vs_a\n") and has(all, "Name: vs_c\n"), all)
  end
  T.eq(mnf.ipset_list("vs_missing"), "")
end)

T.case("ipset_destroy_by_prefix", function()
  for _, name in ipairs({"vp_1", "vp_2", "vq_1"}) do
    T.eq(mnf.ipset_create('{"setname":"' .. name .. '","settype":"hash:ip"}'), true, name)
  end
  T.eq(mnf.ipset_destroy_by_prefix('["vp_", 7, "vp_1"]'), true)
  T.eq(mnf.ipset_check("vp_1"), false); T.eq(mnf.ipset_check("vp_2"), false)
  T.eq(mnf.ipset_check("vq_1"), true)
  T.eq(mnf.ipset_destroy_by_prefix('["nothing_"]'), true)
  T.eq(mnf.ipset_check("vq_1"), true)
end)

-- ---- Chains and rules ------------------------------------------------------

local function rule(condition, target, ipsets)
  return cjson.encode({table_name = "filter", chain_name = "vc_in", condition = condition,
                       target = target, ipsets = ipsets})
end

-- Rule lines of the chain's listing: their target column, in order.
local function targets(listing)
  local list = {}
  local n = 0
  for line in listing:gmatch("[^\n]+") do
    n = n + 1
    if n > 2 then list[#list + 1] = line:match("^%s*%S+%s+%S+%s+(%S+)") end
  end
  return table.concat(list, ",")
end

T.case("chain_new, chain_flush, chain_delete", function()
  local _, ok, ran = run("chain_new", "filter", "vc_in")
  T.eq(ok, true); T.eq(words(ran[1]), "iptables | -t | filter | -N | vc_in")
  T.eq(mnf.chain_new("filter", "vc_in"), false, "exists already")
  T.eq(mnf.chain_new("filter", "vc_tmp"), true)
  T.eq(mnf.chain_flush("filter", "vc_tmp"), true)
  T.eq(mnf.chain_delete("filter", "vc_tmp"), true)
  T.eq(mnf.chain_delete("filter", "vc_tmp"), false, "already gone")
  T.eq(mnf.chain_new("no_such_table", "c"), false)
end)

T.case("rule_append, rule_insert, rule_delete", function()
  local with_sets = rule("-p tcp", "DROP", {{setname = "vs_a", direction = "src"},
                                            {setname = "vs_c"},
                                            {setname = "vs_c", direction = "dst"}})
  local _, ok, ran = run("rule_append", with_sets)
  T.eq(ok, true)
  T.eq(words(ran[1]), "iptables | -t | filter | -A | vc_in | -p | tcp | -m | set | --match-set"
       .. " | vs_a | src | -m | set | --match-set | vs_c | dst | -j | DROP")
  T.eq(mnf.rule_append(rule("", "RETURN")), true, "empty condition")
  T.eq(mnf.rule_insert(rule("-p udp -m comment --comment 'two words'", "ACCEPT")), true)
  local listing = mnf.rule_list("filter", "vc_in")
  T.eq(targets(listing), "ACCEPT,DROP,RETURN", listing)
  T.check(has(listing, "/* two words */"), listing)
  T.check(has(listing, "match-set vs_a src match-set vs_c dst"), listing)

  T.eq(mnf.rule_delete(with_sets), true)
  T.eq(mnf.rule_delete(with_sets), false, "no such rule any more")
  T.eq(targets(mnf.rule_list("filter", "vc_in")), "ACCEPT,RETURN")
  T.eq(mnf.rule_append('{"table_name":"filter","chain_name":"vc_in","target":"DROP"}'), false)
  T.eq(mnf.rule_append(rule("-p tcp", "NO_SUCH_CHAIN")), false)
end)

T.case("rule_list of a table and of a chain", function()
  local all = mnf.rule_list("filter")
  T.check(has(all, "Chain INPUT (policy ACCEPT") and has(all, "Chain vc_in ("), all)
  T.eq(mnf.rule_list("filter", {}), all, "non-string chain lists the table")
  local one = mnf.rule_list("filter", "vc_in")
  T.check(has(one, "Chain vc_in (") and not has(one, "Chain INPUT"), one)
  T.eq(mnf.rule_list("no_such_table"), "")
  T.eq(mnf.rule_list("filter", "no_such_chain"), "")
end)

T.case("target_test", function()
  T.eq(mnf.target_test("filter", "vc_in", "ACCEPT"), true)
  T.eq(mnf.target_test("filter", "vc_in", "DROP"), false)
  T.eq(mnf.target_test("filter", "vc_in", "accept"), false, "case counts")
  T.eq(mnf.target_test("filter", "INPUT", "target"), true, "column header")
  T.eq(mnf.target_test("filter", "no_such_chain", "target"), false)
  T.eq(mnf.chain_flush("filter", "vc_in"), true)
  T.eq(mnf.target_test("filter", "vc_in", "ACCEPT"), false, "flushed")
end)

-- ---- Injection attempts ------------------------------------------------------

T.case("hostile names and entries reach the tools literally", function()
  local hostile = {"x; touch " .. marker, "$(touch " .. marker .. ")",
                   "`touch " .. marker .. "`", "x' ; touch " .. marker .. " ; '"}
  for _, bad in ipairs(hostile) do
    local _, ok, ran = run("ipset_flush", bad)
    T.eq(ok, false, bad); T.eq(words(ran[1]), "ipset | flush | " .. bad)
    T.eq(mnf.ipset_check(bad), false, bad)
    _, ok, ran = run("ipset_test", "vs_a", bad)
    T.eq(ok, false, bad); T.eq(ran[1][4], bad)
    _, ok, ran = run("ipset_add", '{"setname":"vs_a"}', bad)
    T.eq(ok, false, bad); T.eq(ran[1][4], bad)
    T.eq(mnf.ipset_destroy(bad), false, bad)
    T.eq(mnf.ipset_list(bad), "", bad)
    _, ok, ran = run("chain_new", "filter", bad)
    T.eq(ok, false, bad); T.eq(ran[1][5], bad)
    T.eq(mnf.rule_list("filter", bad), "", bad)
    T.eq(mnf.target_test("filter", bad, "target"), false, bad)
    T.eq(mnf.target_test(bad, "INPUT", "target"), false, bad)
    T.eq(mnf.ipset_destroy_by_prefix(cjson.encode({bad})), true, bad)
  end
  -- A set may well carry such a name: it is created and used as written.
  T.eq(mnf.ipset_create('{"setname":"a$(id);b","settype":"hash:ip"}'), true)
  T.check(has(mnf.ipset_list("a$(id);b"), "Name: a$(id);b\n"), "literal name")
  T.eq(mnf.ipset_add('{"setname":"a$(id);b"}', "10.9.0.1"), true)
  T.eq(mnf.ipset_test("a$(id);b", "10.9.0.1"), true)
  T.eq(mnf.ipset_destroy("a$(id);b"), true)
  no_marker()
end)

T.case("hostile rule descriptions", function()
  for _, condition in ipairs({"-p tcp; reboot", "-p tcp && touch " .. marker,
                              "-p tcp $(touch " .. marker .. ")", "-p tcp\nreboot",
                              "-m comment --comment '"}) do
    local _, ok, ran = run("rule_append", rule(condition, "DROP"))
    T.eq(ok, false, condition); T.eq(#ran, 0, condition .. ": nothing runs")
  end
  local _, ok, ran = run("rule_append", rule("-p tcp", "DROP",
      {{setname = "$(touch " .. marker .. ")", direction = "src"}}))
  T.eq(ok, false); T.eq(ran[1][11], "$(touch " .. marker .. ")")
  _, ok, ran = run("rule_append", rule("", "DROP; touch " .. marker))
  T.eq(ok, false); T.eq(ran[1][7], "DROP; touch " .. marker)
  no_marker()
end)

T.case("conditions with # * ? [ ~: refused unquoted, literal text quoted", function()
  T.eq(mnf.chain_flush("filter", "vc_in"), true)
  -- Unquoted, each would change the command: a comment drops the set match
  -- and the target, patterns and a leading tilde are expanded by the shell.
  local unsafe = {"-p tcp -j ACCEPT #", "-p tcp #", "-m comment --comment a#b",
                  "-m comment --comment *", "-m comment --comment in?t.lua",
                  "-m comment --comment [iu]*", "-m comment --comment ~root"}
  for _, condition in ipairs(unsafe) do
    local _, ok, ran = run("rule_append", rule(condition, "DROP",
                                               {{setname = "vs_a", direction = "src"}}))
    T.eq(ok, false, condition); T.eq(#ran, 0, condition .. ": nothing runs")
  end
  T.eq(targets(mnf.rule_list("filter", "vc_in")), "", "nothing installed")
  -- Quoted (or escaped) they reach iptables as text.
  local quoted = {{"'#x'", "#x"}, {"'*'", "*"}, {"'in?t.lua'", "in?t.lua"},
                  {"\"[iu]*\"", "[iu]*"}, {"'~root'", "~root"}, {"\\~root", "~root"}}
  for _, c in ipairs(quoted) do
    local _, ok, ran = run("rule_append", rule("-m comment --comment " .. c[1], "DROP"))
    T.eq(ok, true, c[1]); T.eq(ran[1][9], c[2], c[1] .. ": one literal word")
    T.check(has(mnf.rule_list("filter", "vc_in"), "/* " .. c[2] .. " */"), c[1])
  end
  T.eq(mnf.chain_flush("filter", "vc_in"), true)
end)

-- ---- Argument forms ----------------------------------------------------------

T.case("wrong argument forms return false or nil and run nothing", function()
  -- {name, argument count, arguments...}
  local cases = {
    {"ipset_check", 0}, {"ipset_check", 2, "a", "b"}, {"ipset_check", 1, {}},
    {"ipset_create", 0}, {"ipset_create", 1, true},
    {"ipset_add", 1, "{}"}, {"ipset_add", 2, {}, "1.2.3.4"}, {"ipset_del", 3, "{}", "x", "y"},
    {"ipset_add_list", 1, '{"setname":"vs_a"}'},
    {"ipset_del_list", 2, '{"setname":"vs_a"}', {}},
    {"ipset_flush", 1, nil}, {"ipset_destroy", 1, false}, {"ipset_destroy_by_prefix", 0},
    {"ipset_destroy_by_prefix", 2, '[""]', 1},
    {"ipset_test", 1, "vs_a"}, {"ipset_test", 2, "vs_a", print},
    {"chain_new", 1, "filter"}, {"chain_flush", 3, "filter", "vc_in", "x"},
    {"chain_delete", 2, {}, "c"},
    {"rule_append", 0}, {"rule_insert", 2, "{}", "{}"}, {"rule_delete", 1, {}},
    {"target_test", 2, "filter", "INPUT"}, {"target_test", 3, "filter", "INPUT", {}},
    {"rule_list", 0}, {"rule_list", 1, nil}, {"rule_list", 2, {}, "INPUT"},
  }
  for i, c in ipairs(cases) do
    local name = c[1]
    local n, result, ran = run(name, table.unpack(c, 3, 2 + c[2]))
    local what = ("%s case %d"):format(name, i)
    T.eq(n, 1, what .. ": one result")
    if name == "rule_list" then T.eq(result, nil, what) else T.eq(result, false, what) end
    T.eq(#ran, 0, what .. ": nothing runs")
  end
  -- Malformed JSON fails before any tool runs.
  for _, c in ipairs({{"ipset_create", "{"}, {"ipset_add", "[", "1.2.3.4"},
                      {"ipset_add_list", "{", "[]"}, {"rule_append", "{"},
                      {"ipset_destroy_by_prefix", "x"}}) do
    local _, result, ran = run(c[1], c[2], c[3])
    T.eq(result, false, c[1]); T.eq(#ran, 0, c[1])
  end
end)

T.case("destroy_by_prefix with the empty prefix destroys every set", function()
  T.eq(mnf.ipset_destroy_by_prefix('[""]'), true)
  T.eq(mnf.ipset_list(), "")
  T.eq(mnf.ipset_check(""), false)
  no_marker()
end)

T.run()
