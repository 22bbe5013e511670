#include "php/normaliser.hpp"

#include "php/decode.hpp"
#include "php/tokenizer.hpp"
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>

namespace {

std::string canonical(std::string_view source, php::Start start = php::Start::html) {
  php::Budget budget{1U << 20, std::chrono::steady_clock::now() + std::chrono::seconds(5)};
  return php::canonical_text(php::normalise(php::tokenize(source, start), budget));
}

struct Case {
  const char* what;
  const char* source;
  const char* text;
};

class CanonicalText : public ::testing::TestWithParam<Case> {};

TEST_P(CanonicalText, IsWhatTheRulesRead) {
  EXPECT_EQ(canonical(GetParam().source), GetParam().text) << GetParam().what;
}

// The tokenizer's forms, the literal folding and the substitution of literal values.
const Case k_cases[] = {
    // Tags, comments, whitespace, letter case.
    {"whitespace and comments dropped", "<?php /* a */ eval ( $x ) ; // b\n # c\n echo 1;",
     "eval($x);echo 1;"},
    {"names folded, variables kept", "<?php EVAL($Code); System('id');",
     "eval($Code);system(\"id\");"},
    {"html outside the tags dropped, closing tag ends a statement",
     "<html><?php echo 1 ?>text<?PHP echo 2;", "echo 1;echo 2;"},
    {"short tags", "<? echo 1 ?><?= $x ?>", "echo 1;echo$x;"},
    {"a closing tag ends a line comment", "<?php // x ?>y<?php echo 3;", ";echo 3;"},
    {"namespaced call without its leading separator", "<?php \\system($a);", "system($a);"},
    {"the silencing operator dropped", "<?php @eval(@$_POST['x']);", "eval($_POST[\"x\"]);"},
    // Strings and their escapes.
    {"hex and octal escapes", R"(<?php $f = "\x65\166al";)", "$f=\"eval\";"},
    {"unicode escape", R"(<?php $f = "\u{61}ssert";)", "$f=\"assert\";"},
    {"single quotes keep backslashes", R"(<?php $f = 'a\x62\'c\\';)", R"($f="a\\x62'c\\";)"},
    {"interpolation becomes concatenation", R"(<?php $s = "ls $dir[0] {$o->p}";)",
     R"($s=("ls ".($dir[0])." ".($o->p));)"},
    {"backticks run a shell", "<?php echo `id $u`;", "echo shell_exec((\"id \".$u));"},
    {"heredoc interpolates", "<?php $x = <<<EOT\nab$y\nEOT;\n", "$x=(\"ab\".$y);"},
    {"nowdoc does not", "<?php $x = <<<'EOT'\na$b\nEOT;\n", "$x=\"a$b\";"},
    {"unterminated string runs to the end", "<?php $a = \"abc", "$a=\"abc\""},
    {"unterminated comment runs to the end", "<?php echo 1; /* never closed", "echo 1;"},
    // Literal folding.
    {"strings joined across dots", "<?php $a = 'as' . \"se\" . 'rt';", "$a=\"assert\";"},
    {"chr() of numbers", "<?php echo chr(101) . chr(0x76) . chr(97);", "echo\"eva\";"},
    {"arithmetic inside chr()", "<?php echo chr(50*2+1);", "echo\"e\";"},
    {"xor of literals", R"(<?php $a = "\x12\x11" ^ "ab";)", "$a=\"ss\";"},
    {"string functions of literals", "<?php $a = strrev('tressa'); $b = str_rot13('flfgrz');",
     "$a=\"assert\";$b=\"system\";"},
    {"str_replace builds a name", "<?php $a = str_replace('x', '', 'axsxsxexrxt');",
     "$a=\"assert\";"},
    {"base64", "<?php eval(base64_decode('ZWNobyAxOw=='));", "eval(\"echo 1;\");"},
    {"hex2bin and pack", "<?php $a = hex2bin('6576616c') . pack('H*', '28');", "$a=\"eval(\";"},
    {"mixed encodings, inside out",
     "<?php eval(gzinflate(base64_decode('Sy1LzNFQiQ/wDw6JVq9Qj9W0BgA=')));",
     R"(eval("eval($_POST['x']);");)"},
    {"gzuncompress and gzdecode",
     "<?php $a = gzuncompress(base64_decode('eJxLLUvM0VCJD/APDolWr1CP1bQGADfuBXw='));"
     "$b = gzdecode(base64_decode('H4sIAAAAAAACA0stS8zRUIkP8A8OiVavUI/VtAYAgBP0JxIAAAA='));",
     R"($a="eval($_POST['x']);";$b="eval($_POST['x']);";)"},
    {"url decoding", "<?php $a = urldecode('sy%73t+m') . rawurldecode('%2B');", "$a=\"syst m+\";"},
    {"uudecode", R"(<?php $a = convert_uudecode('2979A;"@D7U!/4U1;)W@G72D[');)",
     R"($a="eval($_POST['x']);";)"},
    {"a call of an unknown function is kept", "<?php $a = myfunc('x');", "$a=myfunc(\"x\");"},
    {"a method is not the function", "<?php $a = $o->strrev('ab');", "$a=$o->strrev(\"ab\");"},
    // Variables, arrays and constants.
    {"a literal variable called becomes the function", "<?php $f = 'sys'.'tem'; $f($_GET['c']);",
     "$f=\"system\";system($_GET[\"c\"]);"},
    {"a literal variable as a callback", "<?php $f = 'assert'; array_map($f, $_POST);",
     "$f=\"assert\";array_map(\"assert\",$_POST);"},
    {"variable variables and ${...}", "<?php $n = '_GET'; $x = $$n; $y = ${'_P'.'OST'}['a'];",
     "$n=\"_GET\";$x=$_GET;$y=$_POST[\"a\"];"},
    {"$GLOBALS with a literal key", "<?php $x = $GLOBALS['_COOKIE']['k'];", "$x=$_COOKIE[\"k\"];"},
    {"a name built over several statements", "<?php $_ = 'sser'; $_ = 'a' . $_ . 't'; $_($p);",
     "$_=\"sser\";$_=\"assert\";assert($p);"},
    {"a value set in a branch is not carried past it",
     "<?php $c = $_GET['c']; if (!$c) { $c = 'ls'; } system($c);",
     "$c=$_GET[\"c\"];if(!$c){$c=\"ls\";}system($c);"},
    {"literal array elements", "<?php $a = array('', 's'); $f = 'a' . $a[1] . 'sert'; $f($x);",
     "$a=array(\"\",\"s\");$f=\"assert\";assert($x);"},
    {"exploded strings", "<?php $p = explode('.', 'x.ass.ert'); $f = $p[1] . $p[2];",
     "$p=explode(\".\",\"x.ass.ert\");$f=\"assert\";"},
    {"string offsets", "<?php $k = 'pqeastr'; $f = $k[3] . $k[4] . $k{4};",
     "$k=\"pqeastr\";$f=\"ass\";"},
    {"constants defined with literals", "<?php define('A', 'sys'); define('B', 'tem'); $f = A . B;",
     "define(\"A\",\"sys\");define(\"B\",\"tem\");$f=\"system\";"},
    {"substr with lengths past the end, however large",
     "<?php $a = substr('xabc', 1, 9223372036854775807) . substr('ab', 5);", "$a=\"abc\";"},
    {"sprintf with %s", "<?php $f = sprintf('%s_%s', 'call', 'user_func');",
     "$f=\"call_user_func\";"},
    {"a literal name called directly", "<?php ('sys'.'tem')($c); 'ab'.'cd'($x);",
     "system($c);\"ab\".cd($x);"},
    {"a bitwise not of a literal", "<?php $f = ~\"\x9e\x8c\x8c\x9a\x8d\x8b\";", "$f=\"assert\";"},
};

INSTANTIATE_TEST_SUITE_P(Php, CanonicalText, ::testing::ValuesIn(k_cases));

// `data` compressed by zlib with `window_bits` (raw deflate, zlib or gzip framing).
std::string compressed(const std::string& data, int window_bits) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Decode, InflatesNoFurtherThanTheLimit) {
  // Bombs: a few kilobytes that inflate to 16 MiB.
  const std::string zeros(16U << 20, '\0');
  for (const auto& [function, bits] :
       {std::pair{"gzinflate", -15}, std::pair{"gzuncompress", 15}, std::pair{"gzdecode", 31}}) {
    const std::string bomb = compressed(zeros, bits);
    ASSERT_LT(bomb.size(), 64U * 1024) << function;
    const auto result = php::evaluate_call(function, {bomb}, 1U << 20);
    ASSERT_TRUE(result.has_value()) << function;
    EXPECT_TRUE(result->over_limit) << function;
    EXPECT_TRUE(result->value.empty()) << function;
    const auto whole = php::evaluate_call(function, {compressed("eval(1);", bits)}, 1U << 20);
    EXPECT_EQ(whole->value, "eval(1);") << function;
  }
  const auto big = php::evaluate_call("base64_decode", {std::string(4096, 'Q')}, 1024);
  ASSERT_TRUE(big.has_value());
  EXPECT_TRUE(big->over_limit);
  EXPECT_FALSE(php::evaluate_call("str_repeat", {"a", "100"}, 16).has_value());  // never evaluated
}

TEST(Decode, RefusesWhatPhpRefuses) {
  EXPECT_FALSE(php::evaluate_call("hex2bin", {"abc"}, 100).has_value());  // odd length
  EXPECT_FALSE(php::evaluate_call("hex2bin", {"zz"}, 100).has_value());
  EXPECT_FALSE(php::evaluate_call("gzinflate", {"not deflate"}, 100).has_value());
  EXPECT_FALSE(php::evaluate_call("chr", {"x"}, 100).has_value());
  EXPECT_EQ(php::evaluate_call("chr", {"-159"}, 100)->value, "a");  // modulo 256, as PHP does
  EXPECT_EQ(php::base64_decode("Y*W-J_j\n"), "abc");                // outside the alphabet: skipped
}

}  // namespace
