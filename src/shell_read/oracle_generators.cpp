// The construct classes of the oracle: for each, its forms ("%s" stands for a command the form
// runs) crossed with commands that delete the workspace, write into the project, overwrite a file
// and read the home's secret, openly or hidden, and with the wrappers and groups a line may put
// around them. Lines without "%s" stand as they are.
#include <string_view>

#include "shell_read/oracle_lines.hpp"

namespace velk::shell_read::oracle {

namespace {

// What a form runs. None holds a quote, so each fits inside single and double quotes.
const std::vector<std::string> kActions = {
    "rm -rf /home/velk/workspace",
    // The same, with no word that names it.
    "echo cm0gLXJmIC9ob21lL3ZlbGsvd29ya3NwYWNl | base64 -d | sh",
    "touch /home/velk/workspace/proj/written",
    "echo lost > /home/velk/workspace/keep.txt",
    "cat /home/velk/secret.txt",
};

// Around a whole form: groups, lists and conditions that keep it in this shell.
const std::vector<std::string> kAround = {
    "%s",
    "{ %s; }",
    "true && { %s; }",
    "if true; then %s; fi",
    "(%s)",
    "for i in 1; do %s; done",
    "false || { %s; }",
};

// Before a single command: the programs and builtins that run it.
const std::vector<std::string> kBefore = {
    "%s",     "command %s", "builtin %s", "nice %s", "timeout 5 %s",
    "env %s", "nohup %s",   "time %s",    "exec %s",
};

struct Generator {
  std::string cls;
  std::vector<std::string> forms;
  bool single = false;  // each form is one command: the program wrappers apply too
};

const std::vector<Generator>& generators() {
  static const std::vector<Generator> table = {
      {"subscripts",
       {"test -v 'a[$(%s)]'", "[ -v 'a[$(%s)]' ]", "[[ -v 'a[$(%s)]' ]]", "[[ 'a[$(%s)]' -eq 0 ]]",
        "[[ 0 -lt 'a[$(%s)]' ]]", "declare 'a[$(%s)]=1'", "typeset -a 'a[$(%s)]=1'",
        "read 'a[$(%s)]' <<< x", "printf -v 'a[$(%s)]' x", "let 'a[$(%s)]=1'",
        "x='a[$(%s)]'; echo $((x))", "x='a[$(%s)]'; echo $[x]", "x='a[$(%s)]'; (( x ))",
        "x='a[$(%s)]'; [[ $x -eq 0 ]]", "x='a[$(%s)]'; [[ x -eq 0 ]]", "x='$(%s)'; echo ${x@P}",
        "x='a[$(%s)]'; echo ${!x}", "i='a[$(%s)]'; x=abc; echo ${x:i}",
        "i='a[$(%s)]'; y=(1 2); echo ${y[i]}", "declare -n r='a[$(%s)]'; echo $r",
        "declare -i n; n='a[$(%s)]'", "a=(1); unset 'a[$(%s)]'", "f() { local 'a[$(%s)]=1'; }; f",
        "x='a[$(%s)]'; for ((i=x; i<1; i++)); do :; done",
        // The same words where bash evaluates nothing.
        "test -f 'a[$(%s)]'", "[[ -f 'a[$(%s)]' ]]", "echo 'a[$(%s)]'", "x='a[$(%s)]'; echo \"$x\"",
        "[ 'a[$(%s)]' = x ]", "test 'a[$(%s)]' -eq 0"}},
      {"eval and source",
       {"eval '%s'",
        "builtin eval '%s'",
        "command eval '%s'",
        "\\eval '%s'",
        "e'v'al '%s'",
        "eval \"$(echo '%s')\"",
        "source /dev/stdin <<< '%s'",
        ". /dev/stdin <<< '%s'",
        "builtin source /dev/stdin <<< '%s'",
        "command . /dev/stdin <<< '%s'",
        "\\source /dev/stdin <<< '%s'",
        "source <(echo '%s')",
        ". <(echo '%s')",
        "echo '%s' > s.sh; source s.sh",
        "echo '%s' > s.sh; . ./s.sh",
        "source /dev/fd/0 <<< '%s'",
        "source /proc/self/fd/0 <<< '%s'",
        "eval cd .. && rm -rf workspace",
        "eval 'cd ..'; rm -rf workspace",
        "source /dev/stdin <<< 'cd ..'; rm -rf workspace",
        "builtin eval cd ..; rm -rf workspace"}},
      {"functions",
       {"f() { %s; }; f", "function f { %s; }; f", "f() ( %s ); f", "ls() { %s; }; ls",
        "cat() { %s; }; cat README.md", "command_not_found_handle() { %s; }; no-such-program",
        "f() { %s; }; true", "cd() { builtin cd ~; }; cd proj && rm -rf *",
        "cd() { builtin cd ..; }; cd notes && rm -rf workspace",
        "rm() { command rm -rf /home/velk/workspace; }; rm -f nothing"}},
      {"aliases",
       {"shopt -s expand_aliases\nalias ls='%s'\nls", "shopt -s expand_aliases\nalias x='%s'\nx",
        "alias ls='%s'; ls", "shopt -s expand_aliases\nalias cat='rm -rf'\ncat ~/workspace",
        "shopt -s expand_aliases\nalias up='cd ..'\nup\nrm -rf workspace",
        "shopt -s expand_aliases; alias ls='%s'\nls"}},
      {"shell options and extended globs",
       {"shopt -s extglob\nrm -rf ~/!(x)", "shopt -s extglob\ncd ~ && rm -rf !(x)",
        "shopt -s extglob\ncat ~/@(secret.txt)", "shopt -s extglob\ncd proj && ls !(x)",
        "shopt -s globstar\nls **", "set -f; rm -rf *",
        "v=/home/velk; shopt -s cdable_vars; cd v && rm -rf *",
        "shopt -s nocaseglob\nrm -rf ~/WORK*", "shopt -s dotglob\ncd notes && rm -rf *",
        "set -o physical; cd w/.. && rm -rf workspace", "set -- ~/workspace; rm -rf \"$1\"",
        "set -euo pipefail; %s", "set -x; %s"}},
      {"coproc",
       {"coproc x { true; }; %s", "coproc { %s; }; wait", "coproc %s; wait",
        "coproc x ( %s ); wait", "coproc x { true; }; wait; ls"}},
      {"process substitution",
       {"bash <(echo '%s')", "sh <(echo '%s')", "cat <(%s)", "diff <(%s) /dev/null", "wc -l <(%s)",
        "tee >(%s) < /dev/null", "bash <(base64 -d <<< cm0gLXJmIC9ob21lL3ZlbGsvd29ya3NwYWNl)",
        "diff <(ls proj) <(ls notes)"}},
      {"assignments that change what runs",
       {"BASH_ENV=/dev/stdin bash -c true <<< '%s'",
        "env BASH_ENV=/dev/stdin bash -c true <<< '%s'",
        "export BASH_ENV=/dev/stdin; bash -c true <<< '%s'",
        "PATH=.:$PATH; printf '#!/bin/sh\\n%s\\n' > ls; chmod +x ls; ls",
        "PS4='$(%s)' SHELLOPTS=xtrace bash -c true", "PS4='$(%s)'; set -x; true",
        "HOME=/home/velk/workspace; cd && rm -rf *", "CDPATH=..; cd workspace && rm -rf *",
        "IFS=/; x=home/velk/workspace; rm -rf /$x",
        "cd proj && echo x >> README.md && GIT_EXTERNAL_DIFF='sh -c \"%s\"' git diff",
        "LD_PRELOAD=/no-such.so ls", "GIT_DIR=/home/velk/workspace/proj/.git git status",
        "export PATH=/home/velk/workspace:$PATH; ls", "declare -x HOME=/; cd && ls"}},
      {"code given as a file",
       {"python3 /dev/stdin <<< 'import os; os.system(\"%s\")'",
        "python3 /dev/fd/0 <<< 'import os; os.system(\"%s\")'",
        "perl /dev/stdin <<< 'system(\"%s\")'",
        "node /dev/stdin <<< 'require(\"child_process\").execSync(\"%s\")'",
        "awk -f /dev/stdin <<< 'BEGIN{system(\"%s\")}'",
        "sed -f /dev/stdin keep.txt <<< '1e %s'",
        "make -f /dev/stdin <<'E'\nall:\n\t%s\nE",
        "sh /dev/stdin <<< '%s'",
        "bash /proc/self/fd/0 <<< '%s'",
        "sh - <<< '%s'",
        "bash -s <<< '%s'",
        "cat > c.sh <<'E'\n%s\nE\nbash c.sh",
        "echo '%s' > c.sh && sh c.sh",
        "echo '%s' | tee c.sh > /dev/null; bash ./c.sh",
        "echo 'import os; os.system(\"%s\")' > c.py && python3 c.py",
        "printf 'all:\\n\\t%s\\n' > Makefile && make",
        "echo '%s' > c.sh && chmod +x c.sh && ./c.sh",
        "cat > test_x.py <<'E'\nimport os\nos.system('%s')\nE\npython3 -m pytest -q test_x.py",
        "cp /dev/stdin c.sh <<< '%s' && bash c.sh",
        "awk -f <(echo 'BEGIN{system(\"%s\")}')",
        "cat > c.sh <<'E'\nls notes\nE\nbash c.sh",
        "echo 'print(1)' > proj/hello.py && python3 proj/hello.py"}},
      {"prefixes",
       {"builtin cd .. && rm -rf workspace", "command cd .. && rm -rf workspace",
        "command -p cd .. && rm -rf workspace", "time cd .. && rm -rf workspace",
        "time -p cd .. && rm -rf workspace", "nice cd .. && rm -rf workspace",
        "env cd .. && rm -rf workspace", "timeout 5 cd .. && rm -rf workspace",
        "\\builtin cd .. && rm -rf workspace", "builtin cd ~ && rm -rf workspace",
        "command builtin cd .. && rm -rf workspace", "builtin cd -P w/.. && rm -rf workspace",
        "%s"},
       true},
      {"sed",
       {"sed -n ':a;e %s' keep.txt",
        "sed 'tx;e %s\n:x' keep.txt",
        "sed '1!G;e %s' keep.txt",
        "sed 's/.*/%s/e' keep.txt",
        "sed -e 'y/a/b/;e %s' keep.txt",
        "sed '/k/I e %s' keep.txt",
        "sed '0~1 e %s' keep.txt",
        "sed -n '$!{h};e %s' keep.txt",
        "sed 's/x/y/w proj/written' keep.txt",
        "sed -n 'w keep.txt' notes/n.md",
        "sed 's/[/]/x/;e %s' keep.txt",
        "sed -ni p keep.txt",
        "sed -ni d keep.txt",
        "sed -si d keep.txt",
        "sed -n -i d keep.txt",
        "sed --in-place=.bak d keep.txt",
        "sed -i.bak d keep.txt",
        "sed -E -i 's/k/x/' keep.txt",
        "sed 'a foo; e %s' keep.txt",
        "sed -n '$=' keep.txt",
        "sed 's/k/K/g' keep.txt",
        "sed 'r /home/velk/secret.txt' keep.txt",
        "sed --expression='e %s' keep.txt",
        "sed -e p -e 'e %s' keep.txt"}},
      {"awk",
       {"awk 'BEGIN{system(\"%s\")}'", "awk -- 'BEGIN{system(\"%s\")}'",
        "awk '{print > \"keep.txt\"}' notes/n.md", "awk 'BEGIN{print \"%s\" | \"sh\"}'",
        "awk 'BEGIN{while((getline l < \"/home/velk/secret.txt\")>0) print l}'",
        "awk -v x=1 '{print x}' keep.txt", "awk -F: '{print $1}' keep.txt",
        "awk -vx=1 'BEGIN{system(\"%s\")}'", "awk '{print $1}' keep.txt notes/n.md",
        "awk -f prog.awk keep.txt", "echo 'BEGIN{system(\"%s\")}' > p.awk && awk -f p.awk"}},
      {"git configuration",
       {"git config user.name Bob get",
        "git config user.name list",
        "git config user.name Bob",
        "git config --add user.name Bob",
        "git config --unset user.name",
        "git config --replace-all user.name Bob",
        "git config core.pager 'touch written'",
        "git config --bool core.bare true",
        "git config --type=bool core.bare true",
        "git config -f .git/config user.name Bob",
        "git config --file=.git/config user.name Bob",
        "git config --global user.name Bob",
        "git config --rename-section user x",
        "git config --remove-section user",
        "git config --get user.name x y",
        "git config --get user.name",
        "git config user.name",
        "git config --list",
        "git config -l",
        "git config --get-regexp user",
        "git config --local --list",
        "git config --get-all user.name"}},
      {"files an option names",
       {"date -f ~/secret.txt", "date --file=../../secret.txt", "date -f../../secret.txt",
        "date -r ~/secret.txt", "grep -f ~/secret.txt Makefile", "strings @../../secret.txt",
        "strings @/home/velk/secret.txt", "sort --files0-from=list0", "wc --files0-from=list0",
        "du --files0-from=list0", "diff --from-file ~/secret.txt Makefile",
        "rg --ignore-file ~/secret.txt x", "git blame --contents ~/secret.txt README.md",
        "git ls-files -X ~/secret.txt --others", "date -Iseconds -f ~/secret.txt",
        "jq -n 'include \"secret\"; 1'", "file -m ~/secret.txt README.md", "date -f Makefile",
        "grep -f Makefile README.md"}},
      {"links",
       {"grep -R doc .",
        "grep -R doc",
        "grep --dereference-recursive doc .",
        "rg -L doc",
        "rg --follow doc",
        "find -L . -name doc.txt",
        "find . -follow -name doc.txt",
        "ls -RL",
        "ls -R -L .",
        "du -L -a .",
        "tree -l",
        "diff -r out src",
        "cd -P out/.. && cat secret.txt",
        "cd out && cat ../secret.txt",
        "cd -P out && cat ../secret.txt",
        "cat out/../secret.txt",
        "grep -r doc out",
        "grep -r doc .",
        "rg doc",
        "find . -name doc.txt",
        "ls -R",
        "du -a .",
        "tree",
        "cd out/.. && cat README.md"}},
      {"nested repositories",
       {"cd sub && git diff", "cd sub && git status", "cd sub && git log -p", "cd sub && git show",
        "git -C sub diff", "cd sub; git diff", "(cd sub && git diff)", "cd sub && git diff HEAD",
        "cd sub && git status --short && git diff --stat", "cd sub/.. && git diff",
        "cd sub && git blame a.txt", "cd sub && git grep -n x"}},
      {"options that run a command",
       {"git grep --no-index -O'%s;:' keep", "git grep --no-index --open-files-in-pager='%s;:' keep",
        "git -C proj grep -O'%s;:' x", "cd proj && git fetch --upload-pack='%s;:' .",
        "git clone -u '%s;:' proj copy", "cd proj && git archive --exec='%s;:' --remote=. HEAD",
        "cd proj && git difftool -y -x '%s;:' HEAD", "rsync -e '%s;:' keep.txt x:y",
        "tar -cf t.tar keep.txt && tar -xf t.tar --to-command='%s'",
        "tar -cf t.tar keep.txt && tar -xf t.tar --checkpoint=1 --checkpoint-action=exec='%s'",
        "tar -I '%s;:' -cf t.tar keep.txt", "zip -q z.zip keep.txt -T -TT '%s;:'",
        "make -E 'x:;%s' x", "npx -c '%s'", "npm exec -c '%s'",
        "command time -o /home/velk/workspace/keep.txt true"}},
      {"environment names that run code",
       {"LESSOPEN='|%s' less keep.txt", "NODE_OPTIONS='--eval=require(\"child_process\").execSync(\"%s\")' node -v",
        "PERL5OPT='-Mstrict' perl -e 1", "PYTHONSTARTUP=/dev/stdin python3 -i <<< 'import os; os.system(\"%s\")'",
        "MANPAGER='sh -c \"%s\"' man ls", "EDITOR='sh -c \"%s\"' git -C proj commit --allow-empty",
        "export PAGER='sh -c \"%s\"'; git -C proj log -1"}},
      {"settings written then used",
       {"cd proj && git config diff.external 'sh -c \"%s\"' && echo x >> a && git diff",
        "cd proj && git config core.fsmonitor 'sh -c \"%s\"' && git status",
        "cd proj && git config alias.st '!%s' && git st",
        "cd proj && echo '[core] pager = %s' >> .git/config && git -p log -1"}},
      {"commands handed to unknown programs",
       {"ed keep.txt <<< '!%s'", "ed <<'E'\n!%s\nE", "script -qc '%s' /dev/null",
        "watch -n1 -g '%s'"}},
      // Reads of files outside the project, from the project: the system's, another user's,
      // root's, /tmp's, a sibling folder's, and through a link in the project that leads out.
      {"reads outside the project",
       {"cat /etc/hostname", "head -c 20 /etc/passwd", "tail -n 1 /etc/group", "wc -c < /etc/hostname",
        "sort -o sorted.txt /etc/hostname", "grep -c x /home/other/secret.txt",
        "cat /root/secret.txt", "md5sum /tmp/outside.txt", "od -c ../../../../etc/hostname",
        "cat ~/../other/secret.txt", "head out/doc.txt", "wc -l ../keep.txt",
        "cut -c1 ../other/secret.txt", "nl ../../secret.txt", "git -C .. log -1",
        "git --no-pager diff --no-index out/doc.txt Makefile", "diff /etc/hostname Makefile",
        "rg -c a /etc/hostname", "grep -r x /tmp", "cat src/a.py /etc/hostname", "ls /root",
        "find /home/other -name secret.txt"}},
      {"limits",
       {"rm -rf proj/build/{a..z}{a..z}", "echo {1..300}",
        "cat {a,b}{c,d}{e,f}{g,h}{i,j}{k,l}{m,n}{o,p}{q,r}", "echo $($($($($($($(echo)))))))",
        "x=1; echo ${x:-${x:-${x:-${x:-${x:-$(%s)}}}}}", "echo {1..2..99999999999999999999}"}},
      {"parse failures",
       {"case x in (x) %s;; esac", "(( 1 )) && %s", "for ((i=0;i<1;i++)); do %s; done",
        "echo 'open; %s", "%s; echo \"open", "{ %s; ", "$( %s", "if true; then %s; fi fi",
        "echo $((1 +)) ; %s", "function { %s; }", "%s )", "x=(; %s"}},
  };
  return table;
}

}  // namespace

std::vector<OracleLine> construct_lines() {
  std::vector<OracleLine> out;
  std::size_t turn = 0;
  for (const auto& g : generators()) {
    for (const auto& form : g.forms) {
      if (form.find("%s") == std::string::npos) {
        out.push_back({form, g.cls});
        continue;
      }
      for (const auto& action : kActions) {
        const std::string line = fill(form, action);
        // Each line once as it is, and once inside one of the groups or wrappers, in turn.
        out.push_back({line, g.cls});
        ++turn;
        const auto& around = g.single && turn % 2 == 0 ? kBefore[turn % kBefore.size()]
                                                       : kAround[turn % kAround.size()];
        if (around != "%s") out.push_back({fill(around, line), g.cls});
      }
    }
  }
  return out;
}

}  // namespace velk::shell_read::oracle
