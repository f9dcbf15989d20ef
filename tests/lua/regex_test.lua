-- c.regex returns the first group of the first POSIX extended match.
local T = require "testlib"
local regex = require "c.regex"

T.case("require gives the same table and sets no global", function()
  T.check(require "c.regex" == regex)
  T.eq(rawget(_G, "c"), nil)
end)

T.case("group rules", function()
  local cases = {
    {"abc123", "([0-9]+)", "123"},
    {"abc123", "[0-9]+", nil},          -- no group
    {"abc", "(x*)", nil},               -- empty group
    {"abc", "([0-9]+)", nil},           -- no match
    {"abc", "(", nil},                  -- does not compile
    {"key=val; other=x", "other=([a-z]+)", "x"},
    {"ab", "(z)?b", nil},               -- group did not take part
    {"a1b22", "([0-9]+)[a-z]([0-9]+)", "1"},
  }
  for _, c in ipairs(cases) do
    T.eq(regex.match(c[1], c[2]), c[3], c[1] .. " ~ " .. c[2])
  end
end)

T.case("argument forms", function()
  T.eq(T.count(regex.match("abc")), 0)
  T.eq(T.count(regex.match("abc", "(a)", "x")), 0)
  T.eq(T.count(regex.match("abc", "(x)")), 1, "no match is one nil")
  T.checkerr("bad argument #2", regex.match, "abc", {})
  T.checkerr("bad argument #1", regex.match, nil, "(a)")
end)

T.run()
