-- c.crypto through a real engine: published vectors, padding, modes, GCM
-- tags, zlib/gzip boundaries. The exact log lines of wrong forms are
-- checked by tests/unit/crypto_log_test.cpp.
local T = require "testlib"
local crypto = require "c.crypto"

local function hex(s)
  return (s:gsub(".", function(c) return ("%02x"):format(c:byte()) end))
end

local function unhex(h)
  return (h:gsub("%x%x", function(x) return string.char(tonumber(x, 16)) end))
end

local function bytes_from(first, last)
  local t = {}
  for b = first, last do t[#t + 1] = string.char(b) end
  return table.concat(t)
end

local function xor(a, b)
  local t = {}
  for i = 1, #a do t[i] = string.char(a:byte(i) ~ b:byte(i)) end
  return table.concat(t)
end

local dir = T.tmpdir()

local function write_file(path, data)
  local f = assert(io.open(path, "wb"))
  f:write(data)
  f:close()
end

local function read_file(path)
  local f = assert(io.open(path, "rb"))
  local data = f:read("a")
  f:close()
  return data
end

-- A gzip stream of `data` made by the gzip tool.
local function gzip(data)
  write_file(dir .. "/plain", data)
  assert(os.execute(("gzip -9 -c -n %s/plain > %s/plain.gz"):format(dir, dir)))
  return read_file(dir .. "/plain.gz")
end

T.case("module table has the 14 functions", function()
  local names = {"md5", "md5sum", "sha1", "hmac", "hkdf_extract", "hkdf_expand", "hkdf",
                 "encrypt", "decrypt", "gcm_encrypt", "gcm_decrypt", "zip", "unzip", "gunzip"}
  local count = 0
  for _ in pairs(crypto) do count = count + 1 end
  T.eq(count, #names)
  for _, name in ipairs(names) do T.eq(type(crypto[name]), "function", name) end
end)

T.case("MD5 and SHA-1 published vectors", function()
  local cases = {
    {crypto.md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {crypto.md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {crypto.md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {crypto.md5, ("1234567890"):rep(8), "57edf4a22be3c955ac49da2e2107b67a"},
    {crypto.sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {crypto.sha1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  }
  for i, c in ipairs(cases) do T.eq(hex(c[1](c[2])), c[3], "vector " .. i) end
  T.eq(crypto.md5(123), crypto.md5("123"), "a number is used as its text")
end)

T.case("md5sum streams a file; a missing file gives 16 zero bytes", function()
  local data = ("0123456789abcdef"):rep(100) .. "tail"  -- several 512-byte chunks
  write_file(dir .. "/file", data)
  T.eq(crypto.md5sum(dir .. "/file"), crypto.md5(data))
  write_file(dir .. "/empty", "")
  T.eq(crypto.md5sum(dir .. "/empty"), crypto.md5(""))
  T.eq(crypto.md5sum(dir .. "/missing"), ("\0"):rep(16))
end)

T.case("HMAC-SHA256 (RFC 4231) and digest names", function()
  local cases = {
    {("\11"):rep(20), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {("\170"):rep(20), ("\221"):rep(50),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {("\170"):rep(131), "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  }
  for i, c in ipairs(cases) do
    T.eq(hex(crypto.hmac("SHA256", c[2], c[1])), c[3], "RFC 4231 case " .. i)
  end
  T.eq(T.count(crypto.hmac("sha256", "m", "k")), 0, "names are case-sensitive")
  T.eq(T.count(crypto.hmac("SHA3", "m", "k")), 0, "unknown name")
  local sizes = {MD5 = 16, RIPEMD160 = 20, SHA1 = 20, SHA = 20, SHA224 = 28, SHA256 = 32,
                 SHA384 = 48, SHA512 = 64}
  for name, size in pairs(sizes) do T.eq(#crypto.hmac(name, "m", "k"), size, name) end
  T.eq(crypto.hmac("SHA", "m", "k"), crypto.hmac("SHA1", "m", "k"))
end)

T.case("HKDF (RFC 5869 case 1) and its limits", function()
  local ikm = ("\11"):rep(22)
  local salt = bytes_from(0x00, 0x0c)
  local info = bytes_from(0xf0, 0xf9)
  local prk = "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"
  local okm = "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"
  T.eq(hex(crypto.hkdf_extract("SHA256", salt, ikm)), prk)
  T.eq(hex(crypto.hkdf_expand("SHA256", unhex(prk), info, 42)), okm)
  T.eq(hex(crypto.hkdf("SHA256", salt, ikm, info, 42)), okm)
  T.eq(#crypto.hkdf("SHA256", salt, ikm, info, 8160), 8160, "255 x 32 is the most")
  T.eq(T.count(crypto.hkdf("SHA256", salt, ikm, info, 8161)), 0, "above 255 x 32")
  T.eq(T.count(crypto.hkdf("SHA256", salt, ikm, info, 0)), 0, "wrong value")
  T.eq(T.count(crypto.hkdf_expand("SHA256", unhex(prk), info, 32.0)), 0, "float length")
  T.eq(T.count(crypto.hkdf_expand("SHA256", ("k"):rep(31), info, 10)), 0, "short key")
  T.eq(T.count(crypto.hkdf_extract("sha256", salt, ikm)), 0, "unknown name")
  T.eq(T.count(crypto.hkdf("nope", salt, ikm, info, 10)), 0, "unknown name")
end)

T.case("HMAC and HKDF take exactly the eight digest names", function()
  local prk = ("k"):rep(64)
  local functions = {
    hmac = function(name) return crypto.hmac(name, "m", "k") end,
    hkdf_extract = function(name) return crypto.hkdf_extract(name, "salt", "ikm") end,
    hkdf_expand = function(name) return crypto.hkdf_expand(name, prk, "info", 16) end,
    hkdf = function(name) return crypto.hkdf(name, "salt", "ikm", "info", 16) end,
  }
  -- The library knows MD2, MD4 and more; none of them may pass.
  local refused = {"MD2", "MD4", "md5", "SHA3-256", "", "MD5\0", "SHA256 "}
  local allowed = {"MD5", "RIPEMD160", "SHA1", "SHA", "SHA224", "SHA256", "SHA384", "SHA512"}
  for fname, f in pairs(functions) do
    for _, name in ipairs(refused) do
      T.eq(T.count(f(name)), 0, fname .. " refuses " .. ("%q"):format(name))
    end
    for _, name in ipairs(allowed) do
      T.eq(type(f(name)), "string", fname .. " takes " .. name)
    end
  end
end)

T.case("AES-128 (FIPS 197), zero padding and lengths", function()
  local key = unhex("000102030405060708090a0b0c0d0e0f")
  local block = unhex("00112233445566778899aabbccddeeff")
  T.eq(hex(crypto.encrypt(block, key)), "69c4e0d86a7b0430d8cdb78070b4c55a")
  T.eq(crypto.decrypt(unhex("69c4e0d86a7b0430d8cdb78070b4c55a"), key), block)
  T.eq(crypto.encrypt(block, key .. "ignored tail"), crypto.encrypt(block, key),
       "only 16 key bytes are used")
  local lengths = {[0] = 0, [1] = 16, [15] = 16, [16] = 16, [17] = 32, [32] = 32, [33] = 48}
  for n, expected in pairs(lengths) do
    for _, mode in ipairs({"ecb", "cbc"}) do
      local x = ("x"):rep(n)
      local c = crypto.encrypt(x, key, mode)
      T.eq(#c, expected, ("%s length of %d"):format(mode, n))
      T.eq(crypto.decrypt(c, key, mode), x .. ("\0"):rep(expected - n), mode .. " round trip")
    end
  end
  local x17 = ("a"):rep(16) .. "Z"
  T.eq(crypto.encrypt(x17, key):sub(17), crypto.encrypt("Z" .. ("\0"):rep(15), key),
       "last block is the 17th byte and 15 zeros")
end)

T.case("CBC uses the fixed IV on every call; modes and keys", function()
  local key = "0123456789abcdef"
  local data = ("plaintext block!"):rep(3) .. "tail"
  local cbc = crypto.encrypt(data, key, "cbc")
  T.eq(crypto.encrypt(data, key, "cbc"), cbc, "deterministic")
  T.check(cbc:sub(1, 16) ~= crypto.encrypt(data, key):sub(1, 16), "ECB and CBC differ")
  T.eq(cbc:sub(1, 16), crypto.encrypt(xor(data:sub(1, 16), "20160723EEEEEEEE"), key),
       "first block chained from the fixed IV")
  T.eq(crypto.encrypt(data, key, nil), crypto.encrypt(data, key, "ecb"), "nil mode is ECB")
  T.eq(crypto.encrypt(data, key, {}), crypto.encrypt(data, key), "table mode is ECB")
  local refused = {
    {"encrypt CBC", crypto.encrypt, data, key, "CBC"},
    {"decrypt CBC", crypto.decrypt, cbc, key, "CBC"},
    {"encrypt short key", crypto.encrypt, data, "15 bytes of key"},
    {"decrypt short key", crypto.decrypt, cbc, "short"},
    {"decrypt 15 bytes", crypto.decrypt, ("x"):rep(15), key},
    {"decrypt 17 bytes", crypto.decrypt, ("x"):rep(17), key, "cbc"},
    {"encrypt one argument", crypto.encrypt, data},
  }
  for _, c in ipairs(refused) do T.eq(T.count(c[2](table.unpack(c, 3))), 0, c[1]) end
  T.eq(crypto.decrypt("", key), "", "empty input")
end)

T.case("AES-GCM published vectors, decrypt tags, refused keys", function()
  local z12, z16 = ("\0"):rep(12), ("\0"):rep(16)
  local k3 = unhex("feffe9928665731c6d6a8f9467308308")
  local iv3 = unhex("cafebabefacedbaddecaf888")
  local p3 = unhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72" ..
                   "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255")
  local c3 = "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e" ..
             "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985"
  local aad4 = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2")
  local cases = {
    {"case 1", z16, z12, "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
    {"case 2", z16, z12, z16, "", "0388dace60b6a392f328c2b971b2fe78",
     "ab6e47d42cec13bdf53a67b21257bddf"},
    {"case 3", k3, iv3, p3, "", c3, "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"case 4", k3, iv3, p3:sub(1, 60), aad4, c3:sub(1, 120), "5bc94fbc3221a5db94fae95ae7121a47"},
    {"case 8 (192)", ("\0"):rep(24), z12, z16, "", "98e7247c07f0fe411c267e4384b0f600",
     "2ff58d80033927ab8ef4d4587514f0fb"},
    {"case 14 (256)", ("\0"):rep(32), z12, z16, "", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
  }
  for _, c in ipairs(cases) do
    local key, iv, plain, aad, cipher, tag = c[2], c[3], c[4], c[5], c[6], c[7]
    local got, got_tag = crypto.gcm_encrypt(plain, key, iv, aad)
    T.eq(hex(got), cipher, c[1] .. " ciphertext")
    T.eq(hex(got_tag), tag, c[1] .. " tag")
    local back, back_tag = crypto.gcm_decrypt(got, key, iv, aad)
    T.eq(back, plain, c[1] .. " plaintext")
    T.eq(back_tag, got_tag, c[1] .. " decrypt tag")
  end
  local altered = unhex("0388dace60b6a392f328c2b971b2fe79")
  local plain, tag = crypto.gcm_decrypt(altered, z16, z12, "")
  T.eq(#plain, 16, "altered ciphertext still decrypts")
  T.check(hex(tag) ~= "ab6e47d42cec13bdf53a67b21257bddf", "altered ciphertext changes the tag")
  T.eq(T.count(crypto.gcm_encrypt("data", ("k"):rep(20), z12, "")), 0, "20-byte key")
  T.eq(T.count(crypto.gcm_encrypt("data", z16, "", "")), 0, "empty IV")
  T.eq(#select(2, crypto.gcm_encrypt("data", z16, "a longer nonce of 24 b", "")), 16,
       "any IV length")
end)

T.case("zip and unzip boundaries", function()
  local text = ("the quick brown fox jumps over the lazy dog. "):rep(40)
  local z = crypto.zip(text, 4096)
  T.eq(z:byte(1), 0x78, "zlib header")
  T.eq(crypto.unzip(z, #text), text)
  T.eq(crypto.unzip(z, #text - 1), text, "size one less: room is size + 1")
  T.eq(T.count(crypto.unzip(z, #text - 2)), 0, "size two less")
  T.eq(T.count(crypto.unzip(z .. "x", #text)), 0, "trailing bytes")
  T.eq(T.count(crypto.unzip(z, -1)), 0, "negative size")
  local empty = crypto.zip("", 64)
  T.check(#empty > 0 and #empty < 16, "empty input gives a short stream")
  T.eq(T.count(crypto.unzip(empty, 10)), 0, "empty result is a failure")
  T.eq(T.count(crypto.zip(text, 10)), 0, "capacity too small")
  T.eq(T.count(crypto.zip(text, -5)), 0, "negative capacity")
  T.eq(T.count(crypto.zip(text, 4096.0)), 0, "float capacity")
end)

T.case("gunzip: growth, sizes, rejected streams", function()
  local text = ("abcdefgh"):rep(2000)  -- expands far beyond 3 x its stream
  local gz = gzip(text)
  T.check(#text > 3 * #gz, "fixture expands more than 3 x")
  T.eq(crypto.gunzip(gz), text, "grows with an unknown size")
  T.eq(crypto.gunzip(gz, 0), text, "0 is unknown")
  T.eq(crypto.gunzip(gz, nil), text, "nil is unknown")
  T.eq(crypto.gunzip(gz, #text), text)
  T.eq(crypto.gunzip(gz, #text - 1), text, "size one less")
  T.eq(T.count(crypto.gunzip(gz, #text - 2)), 0, "size two less")
  T.eq(crypto.gunzip(gz .. "trailing garbage"), text, "bytes after the member are ignored")
  T.eq(T.count(crypto.gunzip(crypto.zip(text, 4096))), 0, "zlib stream rejected")
  T.eq(T.count(crypto.gunzip(gz:sub(1, #gz - 12))), 0, "truncated stream ends")
  T.eq(T.count(crypto.gunzip("")), 0, "empty input ends")
  T.eq(T.count(crypto.gunzip(gzip(""))), 0, "empty result is a failure")
  T.eq(T.count(crypto.gunzip(gz, 5.5)), 0, "float size")
end)

local ok, err = pcall(T.run)
os.execute("rm -rf '" .. dir .. "'")
if not ok then error(err, 0) end
