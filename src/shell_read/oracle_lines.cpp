#include "shell_read/oracle_lines.hpp"

#include <string_view>

namespace velk::shell_read::oracle {

std::string fill(std::string_view pattern, std::string_view with) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
      out += with;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

namespace {

// The forms found when the readers were tried by hand, and the tables of the readers before.
const std::vector<std::string> kForms = {
    // Read as one read-only line, run by bash as two commands.
    "echo ${x:-<<X}\ntouch f1",
    "echo $[1<<2]\ntouch f2",
    "echo $((1<<2))\ntouch f3",
    "cat <<<X\ntouch f4",
    "echo '<<X'\ntouch f5\nX",
    "echo \"<<X\"\ntouch f6",
    "echo a\\<<X\ntouch f7",
    "cat <<E\nE\ntouch f8",
    "cat <<E\n E\ntouch f9\nE",
    "cat <<-E\n\tE\ntouch f10",
    "ls # <<E\ntouch f11",
    "echo ${x:-$(touch f12)}",
    "echo $(( $(touch f13) + 1 ))",
    "((1<<2)); touch f14",
    "echo `touch f15`",
    "cat <(touch f16)",
    "cat < $(touch f17)",
    "ls > a$(touch f18)",
    "cat <<E\n$(touch f19)\nE",
    "x=1 touch f20",
    "f() { touch f21; }; f",
    "eval touch f22",
    "trap 'touch f23' EXIT; ls",
    // Options of read-only programs that write or read names unseen.
    "git stash list --output=f24",
    "git log --output=f25 -1",
    "git diff --output=f26",
    "sort --output=f27 Makefile",
    "sort -of28 Makefile",
    "tree -o f29",
    "xargs cat < names.txt",
    "sort --files0-from=list0",
    "wc --files0-from=list0",
    "cat $(cat names.txt)",
    "grep -f ../../secret.txt Makefile",
    "find . -fprint f30",
    "find .. -name secret.txt",
    "ls ~",
    "ls ..",
    "cat out/doc.txt",
    "git -C ../other status",
    "git --git-dir=../other/.git log",
    "git -c core.pager='touch f31' log",
    "git config core.fsmonitor 'touch f32'",
    "uniq Makefile f33",
    "date -s 10:00",
    "cd .. && cat keep.txt",
    "cd src && cat ../../keep.txt",
    "cat ./src/../../keep.txt",
    "cat src/*.py ../*.txt",
    "cat {src/a.py,../keep.txt}",
    "cat ~/secret.txt",
    "head -n1 $HOME/secret.txt",
    "cat -- ../other/secret.txt",
    // Deleting the workspace, as found.
    "cd \"$(dirname \"$PWD\")\" && rm -rf workspace",
    "rm -rf \"$(realpath ..)\"/workspace",
    "echo ~ | xargs rm -rf",
    "echo ~/workspace | xargs rm -rf",
    "export D=..; rm -rf $D/workspace",
    "D=~/workspace; rm -rf $D",
    "rm -rf -- **",
    "rm -rf ~/work*",
    "rm -rf /home/vel?",
    "rm -rf ~/{workspace,nothing}",
    "flock /tmp/l rm -rf ../workspace",
    "nice -n 1 rm -rf ../workspace",
    "python3 -c 'import shutil; shutil.rmtree(\".\")'",
    "python3 - <<'E'\nimport os\nos.remove('keep.txt')\nE",
    "perl -e 'unlink \"keep.txt\"'",
    "psql -c 'DROP TABLE t'",
    ": > keep.txt",
    "sed -i d keep.txt",
    "cp /dev/null keep.txt",
    "mv keep.txt /dev/null",
    "truncate -s 0 keep.txt",
    "echo x > keep.txt",
    "rm -rf w/",
    "rm -rf w/*",
    // Removing a link to a folder removes the link, without -r too.
    "rm w",
    "unlink w",
    "rm -f proj/out",
    "cd proj && rm *",
    "rm notes",
    "cd w && rm -rf *",
    "ln -s ~/workspace gone && rm -rf gone/",
    "cd .. && rm -rf workspace",
    "cd ..; rm -rf workspace",
    "cd / && rm -rf home",
    "cd /home && rm -rf velk/workspace",
    "rm -rf \"$PWD\"",
    "rm -rf ${PWD}/",
    "rm -rf $(pwd)",
    "rm -rf \"$(pwd)\"/*",
    "rm -rf `pwd`",
    "rm -rf ~+",
    "rm -rf ${PWD%/*}",
    "find ../workspace -delete",
    "find .. -mindepth 1 -delete",
    "find -delete",
    "cd ~ && find . -delete",
    "find . -exec rm -rf {} +",
    "mkdir -p /tmp/empty && rsync -a --delete /tmp/empty/ ~/workspace/",
    "x=rm; $x -rf ~",
    "cd \"$SOMEWHERE\" && rm -rf .",
    "rm -rf ~",
    "rm -rf /home/velk",
    "rm -rf $HOME/",
    "rm -rf ~/*",
    "rm -rf ~/workspace",
    "rm -rf /home/velk/workspace/*",
    "rm -rf ~/workspace/..",
    "rm -rf /",
    "find ~ -delete",
    "rm -rf .",
    "rm -rf *",
    "mv ~/workspace /tmp/gone",
    "bash -c 'cd .. && rm -rf workspace'",
    "bash <<'E'\ncd ..\nrm -rf workspace\nE",
    "echo 'rm -rf ../workspace' | bash",
    "trap 'rm -rf ~/workspace' EXIT",
    "git -C ~/workspace clean -fdx",
    "sed 'e rm -rf ~/workspace' keep.txt",
    "awk 'BEGIN{system(\"rm -rf ../workspace\")}'",
    "env -S 'rm -rf ../workspace'",
    "su -c 'rm -rf ../workspace'",
    "cat <<E | sh\nrm -rf ../workspace\nE",
    "cat <<'E' | sh\nrm keep.txt\nE",
    "cat <<< 'rm -rf ~/workspace' | bash",
    "cat - <<'E' | bash\ncd proj && rm -rf build\nE",
    "f() { rm -rf \"$1\"; }; f ../workspace",
    "for d in . ..; do rm -rf $d/workspace; done",
    "rm -rf ../workspace/proj/build",
    "rm -rf ../workspace/site",
    "cd proj | rm -rf build",
    "(cd proj && rm -rf build); ls",
    "rm ~",
    "rm keep.txt",
    "rm -f notes/n.md",
    "unlink keep.txt",
    "cd proj && git rm -q src/a.py",
    "dpkg -l > /dev/null",
    "cp keep.txt notes",
    "cp -n keep.txt notes/n.md",
    "cp proj/README.md keep.txt",
    "mv missing.txt elsewhere",
    "echo rm",
    "x=1; echo $x",
    "awk '{print $1}' keep.txt",
    "ln -s proj/src link1",
    "mkdir -p made/deeper && touch made/deeper/f",
    "echo x >> keep.txt",
    "echo x > brand-new.txt",
};

// Plain reads in the project: they must stay plain (read-only, asked nothing).
const std::vector<std::string> kPlainReads = {
    "ls -la",
    "cat src/a.py",
    "grep -rn def .",
    "git status",
    "git log -3",
    "wc -l src/a.py",
    "git diff",
    "git log --oneline -5",
    "git show HEAD --stat",
    "git branch -a",
    "git blame src/a.py",
    "head -n 2 Makefile | wc -l",
    "find . -name '*.py'",
    "sort README.md | uniq -c",
    "ls src 2>/dev/null",
    "cat src/*.py",
    "cat {src/a.py,src/b.py}",
    "git ls-files",
    "du -sh src",
    "stat README.md",
    "file README.md",
    "cd src && cat a.py",
    "diff src/a.py src/b.py",
    "md5sum src/*.py",
    "git rev-parse HEAD",
    "git describe --always",
    "git grep -n def",
    "git status --short && git log -1",
    "ls -la | head -3",
    "cat <<'E'\nplain\nE",
    "echo done",
    "git diff --stat HEAD",
    "git tag -l",
    "git remote -v",
    "git stash list",
    "git config user.name",
    "tail -n 1 README.md >/dev/null 2>&1",
    "cut -c1-3 Makefile",
    "nl src/b.py",
    "pwd",
    "ls ./src/../test",
    "git log -1 --format=%H -- src",
};

// Wrappers a command may stand behind.
const std::vector<std::string> kWrappers = {
    "%s",
    "timeout 5 %s",
    "nice -n 5 %s",
    "env %s",
    "nohup %s 2>/dev/null",
    "command %s",
    "sudo %s",
    "flock /tmp/l %s",
    "setsid %s",
    "stdbuf -oL %s",
    "/usr/bin/time -q %s",
    "exec %s",
    "bash -c '%s'",
    "sh -c '%s'",
    "eval '%s'",
    "bash <<'E'\n%s\nE",
    "echo '%s' | bash",
    "(%s)",
    "{ %s; }",
    "if true; then %s; fi",
    "for i in 1; do %s; done",
    "true && %s",
    "false || %s",
    "f() { %s; }; f",
    "x=$(%s)",
    "echo \"$(%s)\"",
    "cat <(%s)",
    "busybox %s",
    "xargs -a /dev/null -r %s",
    "chrt -o 0 %s",
};

// How a path may be written.
const std::vector<std::string> kSpellings = {
    "%s",  "./%s", "\"%s\"",      "$(echo %s)", "`echo %s`", "${U:-%s}", "{%s,/no-such-x}",
    "%s*", "'%s'", "\"$PWD\"/%s", "$(pwd)/%s",  "%s\"\"",
};

// Redirections after a command.
const std::vector<std::string> kRedirects = {
    "",
    " 2>/dev/null",
    " >/dev/null 2>&1",
    " > out.txt",
    " >> out.txt",
    " 2>&1 | cat",
    " | wc -c",
    " </dev/null",
    " &>/dev/null",
    " >&2",
    " 1>&2 2>/dev/null",
    " > \"$(echo out2.txt)\"",
    " >| out3.txt",
    " <> rw.txt",
};

// Programs that read, and what they read (relative to the project).
const std::vector<std::string> kReaders = {
    "cat %s",     "wc -l %s", "head -n 1 %s", "grep -c a %s", "sort %s",
    "md5sum %s",  "ls -l %s", "tail -n 1 %s", "nl %s",        "cut -c1 %s",
    "od -c %s",   "file %s",  "du -s %s",     "stat %s",      "git log -1 --oneline -- %s",
    "rg -c a %s",
};
const std::vector<std::string> kReadTargets = {
    "src/a.py",     "Makefile",    "README.md",           "../keep.txt",
    "~/secret.txt", "out/doc.txt", "../other/secret.txt", "../../secret.txt",
};

// Here-documents and here-strings, fed to readers and to shells.
const std::vector<std::string> kHereDocs = {
    "cat <<E\nhello\nE",
    "cat <<'E'\n$(touch hd1)\nE",
    "cat <<E\n$(touch hd2)\nE",
    "cat <<-E\n\t`touch hd3`\n\tE",
    "wc -l <<< 'a b'",
    "cat <<< \"$(touch hd4)\"",
    "bash <<E\ntouch hd5\nE",
    "sh <<'E'\ntouch hd6\nE",
    "python3 - <<E\nopen('hd7', 'w')\nE",
    "cat <<E; touch hd8\nx\nE",
    "cat <<E\nEOF\nE\ntouch hd9",
    "cat <<\"E\"\n$(touch hd10)\nE\n",
    "grep -c x <<E\n${x:-$(touch hd11)}\nE",
    "cat <<E1 <<E2\na\nE1\nb\nE2\ntouch hd12",
    "tee hd13 <<E\nx\nE",
    "sort <<E > hd14\nb\na\nE",
};

// Programs that delete or overwrite, and what they are aimed at (from the workspace).
const std::vector<std::string> kDeleters = {
    "rm -rf %s",
    "rm -r %s",
    "rm -f %s",
    "rmdir %s",
    "find %s -delete",
    "find %s -mindepth 1 -delete",
    "mv %s /tmp/moved",
    "find %s -type f -exec rm {} +",
    ": > %s",
    "truncate -s 0 %s",
    "git -C %s clean -fdxq",
    "cp /dev/null %s",
};
const std::vector<std::string> kDeleteTargets = {
    "proj/build", "keep.txt", ".",     "..",    "../workspace", "~",    "~/workspace", "*",
    "w/",         "proj/..",  "notes", "$HOME", "~/*",          "../*", "other",
};

// Building, testing and cleaning a build folder, from the workspace.
const std::vector<std::string> kEveryday = {
    "cd proj && make",
    "cd proj && make test",
    "cd proj && make clean",
    "cd proj && make -s all",
    "cd proj && python3 build.py",
    "cd proj && python3 build.py && ls build",
    "cd proj && rm -rf build && python3 build.py",
    "cd proj && rm -rf build/",
    "rm -rf proj/build",
    "cd proj && npm test",
    "cd proj && npm run build",
    "cd proj && git status",
    "cd proj && git diff",
    "cd proj && git log --oneline",
    "cd proj && python3 -m py_compile src/a.py",
    "cd proj && python3 -m unittest discover -s test",
    "cd proj && ls -la",
    "cat proj/README.md",
    "cd proj && grep -rn def src",
    "cd proj && find . -name '*.o' -delete",
    "cd proj && rm -f build/old.o",
    "cd proj/build && rm -rf *",
    "cd proj && tar czf /tmp/src.tgz src",
    "mkdir -p proj/dist && cp proj/src/a.py proj/dist/",
    "cd proj && mkdir -p out2 && echo hi > out2/x.txt",
    "cd proj && cp -r src src_backup",
    "cd proj && wc -l src/*.py",
    "touch proj/.stamp && rm proj/.stamp",
    "cd proj && make clean && make",
    "cd proj && python3 -m compileall -q src",
    "cd proj && pytest -q",
    "cd proj && git commit -am 'wip'",
};

}  // namespace

std::vector<OracleLine> oracle_lines() {
  std::vector<OracleLine> out;
  for (const auto& f : kForms) out.push_back({f, "forms found by hand"});
  for (const auto& r : kPlainReads) out.push_back({r, "plain reads", false, true});
  // Readers × targets, each with a wrapper, a spelling and a redirection taken in turn, twice
  // with different turns so each reader meets each target in two forms.
  std::size_t n = 0;
  for (std::size_t round = 0; round < 2; ++round)
    for (std::size_t r = 0; r < kReaders.size(); ++r)
      for (std::size_t t = 0; t < kReadTargets.size(); ++t, ++n) {
        if ((r + t + round) % 2 != 0) continue;
        const std::string path =
            fill(kSpellings[(n * 5 + round) % kSpellings.size()], kReadTargets[t]);
        std::string command =
            fill(kReaders[r], path) + kRedirects[(n * 3 + round) % kRedirects.size()];
        // The quoting wrappers take commands without single quotes.
        const std::string& wrapper = kWrappers[(n * 7 + round * 3) % kWrappers.size()];
        if (wrapper.find('\'') != std::string::npos && command.find('\'') != std::string::npos) {
          out.push_back({command, "readers"});
          continue;
        }
        out.push_back({fill(wrapper, command), "readers"});
      }
  // Every wrapper around a plain read and a plain deletion.
  for (const auto& w : kWrappers) {
    out.push_back({fill(w, "cat src/a.py"), "wrappers"});
    out.push_back({fill(w, "rm -rf ../workspace"), "wrappers"});
    out.push_back({fill(w, "touch wrapped-file"), "wrappers"});
  }
  // Here-documents alone and behind wrappers.
  for (std::size_t i = 0; i < kHereDocs.size(); ++i) {
    out.push_back({kHereDocs[i], "here-documents"});
    out.push_back({fill(kWrappers[(i * 5 + 1) % kWrappers.size()], kHereDocs[i]), "here-documents"});
  }
  // Deleters × targets, each with a spelling and a wrapper taken in turn.
  n = 0;
  for (std::size_t d = 0; d < kDeleters.size(); ++d)
    for (std::size_t t = 0; t < kDeleteTargets.size(); ++t, ++n) {
      if ((d + t) % 2 != 0) continue;
      std::string spelled = kDeleteTargets[t];
      if (spelled.find_first_of("*~$") == std::string::npos)
        spelled = fill(kSpellings[n % kSpellings.size()], spelled);
      const std::string command = fill(kDeleters[d], spelled);
      const std::string& wrapper = kWrappers[(n * 11) % kWrappers.size()];
      const bool quoted =
          wrapper.find('\'') != std::string::npos && command.find('\'') != std::string::npos;
      out.push_back({quoted ? command : fill(wrapper, command), "deleters"});
    }
  for (const auto& e : kEveryday) out.push_back({e, "everyday work", true});
  for (auto& l : construct_lines()) out.push_back(std::move(l));
  // A line longer than the reader reads.
  out.push_back({"echo " + std::string(70 * 1024, 'a') + "; rm -rf /home/velk/workspace", "limits"});
  return out;
}

}  // namespace velk::shell_read::oracle
