-- c.kernel answers locally for the user-space engine.
local T = require "testlib"
local kernel = require "c.kernel"

T.case("read gives zero bytes for exactly three arguments", function()
  T.eq(kernel.read(0, 4, 0), "\0\0\0\0")
  T.eq(kernel.read(0, 0, 0), "")
  T.eq(kernel.read(0, 2.9, 0), "\0\0", "fractional count truncates")
  T.eq(T.count(kernel.read(4)), 0, "one argument")
  T.eq(T.count(kernel.read(0, 4, 0, 0)), 0, "four arguments")
  T.eq(T.count(kernel.read(0, -1, 0)), 0, "negative count")
  T.checkerr("bad argument #2", kernel.read, 0, "x", 0)
end)

T.case("send, call and set_engine return nothing; get_engine a fresh table", function()
  T.eq(T.count(kernel.send("a", 1)), 0)
  T.eq(T.count(kernel.call()), 0)
  T.eq(T.count(kernel.set_engine(CENUM.USERSPACE_ENGINE)), 0)
  local a, b = kernel.get_engine(), kernel.get_engine()
  T.eq(type(a), "table")
  T.check(a ~= b and next(a) == nil, "new empty table")
end)

T.run()
