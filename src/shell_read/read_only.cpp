// The read-only allowlist: programs that only read, each with the options that keep it so. An
// option that is not listed makes the command one that may write, and the gate asks.
#include <algorithm>
#include <array>

#include "shell_read/programs.hpp"

namespace velk::shell_read {

namespace {

// What a program's operands are.
enum class Operands {
  paths,               // files or folders it reads
  pattern_then_paths,  // a pattern first (unless given by option), then files
  text,                // words it only prints or compares
  none,                // it takes none
};

struct Program {
  std::string_view name;
  OptionSpec spec;
  Operands operands = Operands::paths;
  std::string_view path_options =
      {};                    // options (comma list, as written) whose value is a file it reads
  bool reads_place = false;  // without a path operand it reads the folder it runs in
  bool reads_input = false;  // without a path operand it reads its standard input
  int max_operands = -1;
};

constexpr std::string_view kGrepLongs =
    "extended-regexp,fixed-strings,basic-regexp,perl-regexp,ignore-case,no-ignore-case,invert-"
    "match,word-regexp,"
    "line-regexp,count,files-without-match,files-with-matches,only-matching,quiet,silent,no-"
    "messages,byte-offset,"
    "with-filename,no-filename,line-number,no-line-number,initial-tab,null,null-data,text,"
    "recursive,"
    "dereference-recursive,line-buffered,color,color=,colour,colour=,help,version";
constexpr std::string_view kGrepValued =
    "regexp,file,max-count,after-context,before-context,context,label,include,exclude,exclude-dir,"
    "exclude-from,"
    "binary-files,devices,directories,group-separator";

const std::vector<Program>& programs() {
  static const std::vector<Program> table = {{
      {"ls",
       {.flags = "aAbBcCdfFgGhHiklLmnNopqQrRsStuUvxXZ1",
        .valued = "ITw",
        .longs = "all,almost-all,author,escape,directory,classify,classify=,file-type,full-time,"
                 "group-directories-first,no-group,human-readable,si,dereference,dereference-"
                 "command-line,dereference-command-line-symlink-to-dir,hide-control-chars,inode,"
                 "literal,numeric-uid-gid,show-control-chars,quote-name,recursive,reverse,size,"
                 "context,zero,color,color=,hyperlink,hyperlink=,help,version",
        .long_valued = "block-size,format,hide,ignore,indicator-style,quoting-style,sort,time,time-"
                       "style,tabsize,width"},
       Operands::paths,
       {},
       true},
      {"cat",
       {.flags = "AbeEnstTuv",
        .longs = "show-all,number-nonblank,show-ends,number,squeeze-blank,show-tabs,show-"
                 "nonprinting,help,version"},
       Operands::paths,
       {},
       false,
       true},
      {"head",
       {.flags = "qvz",
        .valued = "nc",
        .longs = "quiet,silent,verbose,zero-terminated,help,version",
        .long_valued = "lines,bytes",
        .numbers = true},
       Operands::paths,
       {},
       false,
       true},
      {"tail",
       {.flags = "qvz",
        .valued = "nc",
        .longs = "quiet,silent,verbose,zero-terminated,help,version",
        .long_valued = "lines,bytes",
        .numbers = true},
       Operands::paths,
       {},
       false,
       true},
      {"wc",
       {.flags = "clmwL", .longs = "bytes,chars,lines,words,max-line-length,total=,help,version"},
       Operands::paths,
       {},
       false,
       true},
      {"grep",
       {.flags = "EFGPiyvwxcLloqsbHhnTZzaIrRU",
        .valued = "efmABCdD",
        .longs = kGrepLongs,
        .long_valued = kGrepValued,
        .numbers = true},
       Operands::pattern_then_paths,
       "-f,--file,--exclude-from",
       false,
       true},
      {"egrep",
       {.flags = "iyvwxcLloqsbHhnTZzaIrRU",
        .valued = "efmABCdD",
        .longs = kGrepLongs,
        .long_valued = kGrepValued,
        .numbers = true},
       Operands::pattern_then_paths,
       "-f,--file,--exclude-from",
       false,
       true},
      {"fgrep",
       {.flags = "iyvwxcLloqsbHhnTZzaIrRU",
        .valued = "efmABCdD",
        .longs = kGrepLongs,
        .long_valued = kGrepValued,
        .numbers = true},
       Operands::pattern_then_paths,
       "-f,--file,--exclude-from",
       false,
       true},
      {"rg",
       {.flags = "abcFHhiIlLnNopqsSuUvwx0.",
        .valued = "eftTgjmABCMrEd",
        .longs =
            "files,hidden,no-ignore,no-ignore-vcs,no-ignore-parent,no-ignore-dot,no-ignore-global,"
            "follow,json,count,count-matches,files-with-matches,files-without-match,fixed-strings,"
            "ignore-case,smart-case,case-sensitive,word-regexp,line-regexp,invert-match,line-"
            "number,no-line-number,heading,no-heading,with-filename,no-filename,only-matching,"
            "vimgrep,null,null-data,multiline,multiline-dotall,pcre2,text,stats,trim,type-list,"
            "unrestricted,no-messages,quiet,passthru,byte-offset,column,no-column,pretty,crlf,no-"
            "config,binary,one-file-system,max-columns-preview,glob-case-insensitive,debug,trace,"
            "help,version,sort-files,no-unicode,invert-match",
        .long_valued =
            "regexp,file,type,type-not,glob,iglob,threads,max-count,after-context,before-context,"
            "context,max-columns,replace,encoding,max-depth,sort,sortr,color,colors,type-add,max-"
            "filesize,path-separator,context-separator,field-match-separator,ignore-file,pre-glob"},
       Operands::pattern_then_paths,
       "-f,--file,--ignore-file",
       true},
      {"sort",
       {.flags = "bdfgiMhnRrVcCsuzm",
        .valued = "ktS",
        .longs = "ignore-leading-blanks,dictionary-order,ignore-case,general-numeric-sort,ignore-"
                 "nonprinting,month-sort,human-numeric-sort,numeric-sort,random-sort,reverse,"
                 "version-sort,check,check=,stable,unique,zero-terminated,merge,debug,help,version",
        .long_valued = "key,field-separator,buffer-size,parallel,sort,random-source"},
       Operands::paths,
       "--random-source",
       false,
       true},
      {"uniq",
       {.flags = "cdDiuz",
        .valued = "fsw",
        .longs = "count,repeated,all-repeated,all-repeated=,ignore-case,unique,zero-terminated,"
                 "group,group=,help,version",
        .long_valued = "skip-fields,skip-chars,check-chars"},
       Operands::paths,
       {},
       false,
       true,
       1},
      {"cut",
       {.flags = "nsz",
        .valued = "bcdf",
        .longs = "complement,only-delimited,zero-terminated,help,version",
        .long_valued = "bytes,characters,delimiter,fields,output-delimiter"},
       Operands::paths,
       {},
       false,
       true},
      {"tr",
       {.flags = "cCdst", .longs = "complement,delete,squeeze-repeats,truncate-set1,help,version"},
       Operands::text,
       {},
       false,
       true},
      {"nl",
       {.flags = "p",
        .valued = "bdfhilnsvw",
        .longs = "no-renumber,help,version",
        .long_valued =
            "body-numbering,section-delimiter,footer-numbering,header-numbering,line-increment,"
            "join-blank-lines,number-format,number-separator,starting-line-number,number-width"},
       Operands::paths,
       {},
       false,
       true},
      {"column",
       {.flags = "tnxeLJR",
        .valued = "cosSNOCEdHWrl",
        .longs = "table,fillrows,json,keep-empty-lines,help,version",
        .long_valued =
            "columns,output-separator,separator,table-columns,table-name,table-order,table-right,"
            "table-truncate,table-noextreme,table-wrap,table-hide,tree,tree-id,tree-parent"},
       Operands::paths,
       {},
       false,
       true},
      {"comm",
       {.flags = "123iz",
        .longs = "check-order,nocheck-order,total,zero-terminated,help,version",
        .long_valued = "output-delimiter"},
       Operands::paths,
       {},
       false,
       true,
       2},
      {"join",
       {.flags = "iz",
        .valued = "aeojtv12",
        .longs = "ignore-case,check-order,nocheck-order,header,zero-terminated,help,version"},
       Operands::paths,
       {},
       false,
       true,
       2},
      {"paste",
       {.flags = "sz",
        .valued = "d",
        .longs = "serial,zero-terminated,help,version",
        .long_valued = "delimiters"},
       Operands::paths,
       {},
       false,
       true},
      {"fold",
       {.flags = "bs", .valued = "w", .longs = "bytes,spaces,help,version", .long_valued = "width"},
       Operands::paths,
       {},
       false,
       true},
      {"tac",
       {.flags = "br",
        .valued = "s",
        .longs = "before,regex,help,version",
        .long_valued = "separator"},
       Operands::paths,
       {},
       false,
       true},
      {"rev", {}, Operands::paths, {}, false, true},
      {"od",
       {.flags = "bcdfilosxv",
        .valued = "AjNtSw",
        .longs = "output-duplicates,traditional,help,version",
        .long_valued = "address-radix,skip-bytes,read-bytes,format,strings,width,endian"},
       Operands::paths,
       {},
       false,
       true},
      {"xxd", {.flags = "abCEeiuhv", .valued = "clgnosRd"}, Operands::paths, {}, false, true, 1},
      {"strings",
       {.flags = "afdw",
        .valued = "ntTes",
        .longs = "all,data,print-file-name,include-all-whitespace,help,version",
        .long_valued = "bytes,radix,encoding,output-separator,target"},
       Operands::paths,
       {},
       false,
       true},
      {"base64",
       {.flags = "di",
        .valued = "w",
        .longs = "decode,ignore-garbage,help,version",
        .long_valued = "wrap"},
       Operands::paths,
       {},
       false,
       true,
       1},
      {"md5sum",
       {.flags = "btz", .longs = "binary,text,tag,zero,help,version"},
       Operands::paths,
       {},
       false,
       true},
      {"sha1sum",
       {.flags = "btz", .longs = "binary,text,tag,zero,help,version"},
       Operands::paths,
       {},
       false,
       true},
      {"sha256sum",
       {.flags = "btz", .longs = "binary,text,tag,zero,help,version"},
       Operands::paths,
       {},
       false,
       true},
      {"sha512sum",
       {.flags = "btz", .longs = "binary,text,tag,zero,help,version"},
       Operands::paths,
       {},
       false,
       true},
      {"b2sum",
       {.flags = "btz",
        .valued = "l",
        .longs = "binary,text,tag,zero,help,version",
        .long_valued = "length"},
       Operands::paths,
       {},
       false,
       true},
      {"cksum",
       {.flags = "",
        .valued = "al",
        .longs = "base64,raw,tag,untagged,zero,help,version",
        .long_valued = "algorithm,length"},
       Operands::paths,
       {},
       false,
       true},
      {"file",
       {.flags = "bcEhiklLNnprsSz0",
        .valued = "emMFP",
        .longs = "brief,mime,mime-type,mime-encoding,keep-going,list,dereference,no-dereference,no-"
                 "pad,no-buffer,preserve-date,raw,special-files,uncompress,uncompress-noreport,"
                 "print0,extension,apple,help,version",
        .long_valued = "exclude,exclude-quiet,magic-file,separator,parameter"},
       Operands::paths,
       "-m,--magic-file"},
      {"stat",
       {.flags = "LftZ",
        .valued = "c",
        .longs = "dereference,file-system,terse,help,version",
        .long_valued = "format,printf,cached"},
       Operands::paths},
      {"du",
       {.flags = "0abcDhHklLmPsSx",
        .valued = "BdtX",
        .longs =
            "null,all,apparent-size,bytes,total,dereference-args,human-readable,inodes,dereference,"
            "no-dereference,separate-dirs,si,summarize,one-file-system,time,time=,help,version",
        .long_valued = "block-size,max-depth,threshold,exclude,exclude-from,time-style"},
       Operands::paths,
       "-X,--exclude-from",
       true},
      {"df",
       {.flags = "ahHiklPTv",
        .valued = "BtFx",
        .longs = "all,human-readable,si,inodes,local,no-sync,sync,portability,print-type,total,"
                 "output,output=,help,version",
        .long_valued = "block-size,type,exclude-type"},
       Operands::paths},
      {"tree",
       {.flags = "adlfxpsughDFqNQrtvUCnAS",
        .valued = "LPI",
        .longs = "noreport,dirsfirst,du,si,prune,matchdirs,ignore-case,gitignore,help,version",
        .long_valued = "charset,filelimit,timefmt,sort,info"},
       Operands::paths,
       {},
       true},
      {"realpath",
       {.flags = "eEmLPqsz",
        .longs = "canonicalize-existing,canonicalize-missing,logical,physical,quiet,strip,no-"
                 "symlinks,zero,help,version",
        .long_valued = "relative-to,relative-base"},
       Operands::paths},
      {"readlink",
       {.flags = "efmnqsvz",
        .longs = "canonicalize,canonicalize-existing,canonicalize-missing,no-newline,quiet,silent,"
                 "verbose,zero,help,version"},
       Operands::paths},
      {"basename",
       {.flags = "az",
        .valued = "s",
        .longs = "multiple,zero,help,version",
        .long_valued = "suffix"},
       Operands::text},
      {"dirname", {.flags = "z", .longs = "zero,help,version"}, Operands::text},
      {"pwd", {.flags = "LP"}, Operands::none},
      {"whoami", {}, Operands::none},
      {"id",
       {.flags = "agGnruzZ", .longs = "context,group,groups,name,real,user,zero,help,version"},
       Operands::text,
       {},
       false,
       false,
       1},
      {"uname",
       {.flags = "asnrvmpio",
        .longs = "all,kernel-name,nodename,kernel-release,kernel-version,machine,processor,"
                 "hardware-platform,operating-system,help,version"},
       Operands::none},
      {"hostname",
       {.flags = "aAdfiIsy",
        .longs = "alias,all-fqdns,domain,fqdn,long,ip-address,all-ip-addresses,short,yp,nis"},
       Operands::none},
      {"uptime", {.flags = "psh", .longs = "pretty,since,help,version"}, Operands::none},
      {"free",
       {.flags = "bkmgtlhwv",
        .valued = "cs",
        .longs = "bytes,kilo,mega,giga,tera,peta,kibi,mebi,gibi,tebi,pebi,human,wide,lohi,total,"
                 "committed,help,version",
        .long_valued = "count,seconds"},
       Operands::none},
      {"which", {.flags = "as"}, Operands::text},
      {"type", {.flags = "afptP"}, Operands::text},
      {"printenv", {.flags = "0", .longs = "null,help,version"}, Operands::text},
      {"true", {}, Operands::text},
      {"false", {}, Operands::text},
      {":", {}, Operands::text},
      {"seq",
       {.flags = "w",
        .valued = "fs",
        .longs = "equal-width,help,version",
        .long_valued = "format,separator"},
       Operands::text},
      {"expr", {}, Operands::text},
      {"sleep", {}, Operands::text},
      {"nproc", {.longs = "all,help,version", .long_valued = "ignore"}, Operands::none},
      {"arch", {}, Operands::none},
      {"tty", {.flags = "s", .longs = "silent,quiet"}, Operands::none},
      {"cmp",
       {.flags = "blsz",
        .valued = "in",
        .longs = "print-bytes,verbose,quiet,silent,zero,help,version",
        .long_valued = "ignore-initial,bytes"},
       Operands::paths,
       {},
       false,
       true,
       4},
      {"diff",
       {.flags = "qsticwbBEZyNaurdpT",
        .valued = "UCxXSFIL",
        .attached = "",
        .longs = "brief,report-identical-files,normal,unified,unified=,context,context=,ignore-"
                 "case,ignore-all-space,ignore-space-change,ignore-blank-lines,ignore-tab-"
                 "expansion,ignore-trailing-space,recursive,new-file,unidirectional-new-file,text,"
                 "side-by-side,suppress-common-lines,left-column,no-dereference,strip-trailing-cr,"
                 "expand-tabs,initial-tab,minimal,speed-large-files,show-c-function,suppress-blank-"
                 "empty,color,color=,help,version",
        .long_valued = "label,exclude,exclude-from,ignore-matching-lines,width,tabsize,starting-"
                       "file,show-function-line,line-format,old-line-format,new-line-format,"
                       "unchanged-line-format,old-group-format,new-group-format,unchanged-group-"
                       "format,changed-group-format,horizon-lines,palette,from-file,to-file"},
       Operands::paths,
       "-X,--exclude-from,--from-file,--to-file"},
      {"jq",
       {.flags = "acCjMnrsSeh0",
        .longs = "raw-output,join-output,ascii-output,color-output,monochrome-output,null-input,"
                 "slurp,sort-keys,exit-status,compact-output,tab,raw-input,seq,stream,help,version",
        .long_valued = "indent"},
       Operands::pattern_then_paths,
       {},
       false,
       true},
      {"printf", {}, Operands::text},
      {"echo", {}, Operands::text},
      {"test", {}, Operands::text},
      {"[", {}, Operands::text},
  }};
  return table;
}

const Program* find_program(std::string_view name) {
  for (const auto& p : programs())
    if (p.name == name) return &p;
  return nullptr;
}

// Tool chains asked for their version.
bool version_probe(const std::vector<Word>& c) {
  static constexpr std::array<std::string_view, 18> kNames = {
      "go",   "npm",  "npx",  "gcc",   "php",   "bun",    "node",    "pnpm", "yarn",
      "java", "ruby", "deno", "cargo", "rustc", "python", "python3", "g++",  "clang"};
  if (std::find(kNames.begin(), kNames.end(), command_name(c[0].text)) == kNames.end())
    return false;
  return c.size() == 2 && c[1].literal() &&
         (c[1].text == "-v" || c[1].text == "-V" || c[1].text == "version" ||
          c[1].text == "--version");
}

// ---- find ------------------------------------------------------------------------------------

std::optional<ReadOnlyUse> find_use(const std::vector<Word>& c) {
  ReadOnlyUse use;
  std::size_t i = find_starts(c, &use.paths);
  if (use.paths.empty()) use.reads_place = true;
  use.recursive = true;
  for (std::size_t k = 1; k < c.size(); ++k)
    if ((k < i && c[k].text == "-L") || (k >= i && c[k].text == "-follow"))
      use.follows_links = true;
  // Tests and options that only look; the actions that print.
  static const std::string_view kNoValue =
      "-print,-print0,-ls,-not,!,-a,-o,-and,-or,(,),-prune,-quit,-depth,-xdev,-mount,-empty,-"
      "readable,-writable,"
      "-executable,-follow,-nouser,-nogroup,-true,-false,-noleaf,-ignore_readdir_race,-noignore_"
      "readdir_race,-daystart,"
      "-help,--help,-version,--version";
  static const std::string_view kValue =
      "-name,-iname,-path,-ipath,-wholename,-iwholename,-type,-xtype,-maxdepth,-mindepth,-mtime,-"
      "mmin,-atime,-amin,"
      "-ctime,-cmin,-size,-printf,-regex,-iregex,-regextype,-perm,-user,-group,-uid,-gid,-links,-"
      "inum,-lname,-ilname,"
      "-fstype,-used,-context";
  static const std::string_view kPathValue = "-newer,-anewer,-cnewer,-samefile";
  for (; i < c.size(); ++i) {
    const Word& w = c[i];
    if (!w.literal()) return std::nullopt;
    const std::string& t = w.text;
    if (in_list(kNoValue, t)) continue;
    if (in_list(kValue, t)) {
      if (++i >= c.size()) return std::nullopt;
      continue;
    }
    if (in_list(kPathValue, t) || (t.starts_with("-newer") && t.size() == 8)) {
      if (++i >= c.size()) return std::nullopt;
      use.paths.push_back(i);
      continue;
    }
    return std::nullopt;  // -delete, -exec, -fprint, -files0-from and what the reader does not know
  }
  return use;
}

}  // namespace

std::optional<ReadOnlyUse> read_only_use(const std::vector<Word>& c) {
  if (c.empty() || !c[0].literal()) return std::nullopt;
  const std::string_view name = command_name(c[0].text);
  if (version_probe(c)) return ReadOnlyUse{};
  if (name == "git") return git_read_only_use(c);
  if (name == "find") return find_use(c);
  if (name == "cd" || name == "pushd" || name == "popd") {
    ReadOnlyUse use;
    return use;  // where the line goes is judged by the places of what follows
  }
  if (name == "env" && c.size() == 1) return ReadOnlyUse{};
  if (name == "command") {
    // "command -v name": a lookup.
    if (c.size() >= 3 && (c[1].text == "-v" || c[1].text == "-V")) return ReadOnlyUse{};
    return std::nullopt;
  }
  if (name == "ps" || name == "lsof") {
    // Neither writes nor runs anything, whatever it is asked.
    if (!std::all_of(c.begin(), c.end(), [](const Word& w) { return w.literal(); }))
      return std::nullopt;
    return ReadOnlyUse{};
  }
  if (name == "date") {
    static const OptionSpec spec{
        .flags = "uR",
        .valued = "dfr",
        .attached = "I",
        .longs = "utc,universal,rfc-email,rfc-2822,iso-8601,iso-8601=,rfc-3339=,debug,help,version",
        .long_valued = "date,file,reference"};
    auto o = scan_options(c, 1, spec);
    if (!o) return std::nullopt;
    ReadOnlyUse use;
    // -f reads its dates from the file (and shows the lines it cannot read), -r looks at one.
    for (std::string_view opt : {"-f", "--file", "-r", "--reference"})
      for (std::size_t k = 0; k < o->given.size(); ++k)
        if (o->given[k].first == opt) use.option_paths.push_back(o->value_words[k]);
    return use;
  }
  if (name == "printf" && c.size() > 1 && c[1].text.starts_with("-v"))
    return std::nullopt;  // assigns a variable
  const Program* p = find_program(name);
  if (!p) return std::nullopt;
  ReadOnlyUse use;
  if (p->spec.flags.empty() && p->spec.valued.empty() && p->spec.longs.empty() &&
      p->operands == Operands::text) {
    // echo, printf, test and the like take every word as text.
    return use;
  }
  auto o = scan_options(c, 1, p->spec);
  if (!o) return std::nullopt;
  if (p->max_operands >= 0 && static_cast<int>(o->operands.size()) > p->max_operands)
    return std::nullopt;
  std::vector<std::size_t> operands = o->operands;
  switch (p->operands) {
    case Operands::none:
      if (!operands.empty()) return std::nullopt;
      break;
    case Operands::text:
      break;
    case Operands::pattern_then_paths: {
      // jq's program is always its first operand (its -e is --exit-status).
      const bool given =
          name != "jq" && (o->has("-e") || o->has("-f") || o->has("--regexp") || o->has("--file") ||
                           (name == "rg" && (o->has("--files") || o->has("--type-list"))));
      if (!given && !operands.empty()) operands.erase(operands.begin());
      for (auto k : operands) use.paths.push_back(k);
      break;
    }
    case Operands::paths:
      for (auto k : operands)
        if (c[k].text != "-") use.paths.push_back(k);
      break;
  }
  for (std::size_t k = 0; k < o->given.size(); ++k)
    if (!p->path_options.empty() && in_list(p->path_options, o->given[k].first))
      use.option_paths.push_back(o->value_words[k]);
  // binutils read options from "@file": the file is read, and shown where it holds no option.
  if (name == "strings")
    for (auto k : o->operands)
      if (c[k].text.starts_with('@')) use.option_paths.push_back(word_tail(c[k], 1));
  // jq's modules are files of their own.
  if (name == "jq" && !o->operands.empty()) {
    const std::string& program = c[o->operands.front()].text;
    if (program.find("import") != std::string::npos || program.find("include") != std::string::npos)
      return std::nullopt;
  }
  const bool grep = name == "grep" || name == "egrep" || name == "fgrep";
  const bool recursive =
      o->has("-r") || o->has("-R") || o->has("--recursive") || o->has("--dereference-recursive");
  use.recursive = (grep && recursive) || name == "rg" || name == "du" || name == "tree" ||
                  (name == "ls" && (o->has("-R") || o->has("--recursive"))) ||
                  (name == "diff" && recursive);
  const bool dereference = o->has("-L") || o->has("--dereference");
  use.follows_links = (grep && (o->has("-R") || o->has("--dereference-recursive"))) ||
                      (name == "rg" && (o->has("-L") || o->has("--follow"))) ||
                      (name == "ls" && use.recursive && dereference) ||
                      (name == "du" && dereference) || (name == "tree" && o->has("-l")) ||
                      (name == "diff" && recursive && !o->has("--no-dereference"));
  if (use.paths.empty()) {
    if (p->reads_place || (grep && recursive))
      use.reads_place = true;
    else if (p->reads_input)
      use.reads_input = true;
  }
  return use;
}

}  // namespace velk::shell_read
