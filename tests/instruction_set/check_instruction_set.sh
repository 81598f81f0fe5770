#!/usr/bin/env bash
# Proves that a 32-bit x86 program needs nothing past i686 with SSE2.  It runs
# the program under qemu-i386 posing as a processor with SSE2 and nothing
# later, and fails unless every instruction the emulator translated is from
# that baseline, and the program printed the five lines conc prints and exited
# with status 0.  Where the kernel runs 32-bit x86 code itself, the program
# runs natively too and its output is checked the same way.
#   check_instruction_set.sh QEMU_I386 OBJDUMP TIME_LIMIT PROGRAM
# TIME_LIMIT, in seconds, bounds each run of the program.
set -uo pipefail
export LC_ALL=C
qemu=$1 objdump=$2 timeLimit=$3 program=$4

# A Pentium III with SSE2 added: its CPUID offers nothing newer (no leaf 7, no
# extended leaves), so glibc's resolvers pick their baseline routines, as on
# the oldest processor the program is for.
cpu=pentium3,+sse2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# An instruction the emulated processor refuses kills the program; its core
# file would only litter the build tree.
ulimit -c 0

# Instructions past the baseline, by extension: mnemonics as capstone (in the
# emulator's log) and objdump print them in AT&T syntax, which may add a size
# suffix.  The first row that matches wins, so the first keeps verr and verw,
# which predate all of this, from the row of v-prefixed mnemonics.
extensions='
baseline      ver[rw]
SSE3          addsubp[sd] h(add|sub)p[sd] lddqu movddup movs[hl]dup fisttp(s|l|ll)? monitor mwait
SSSE3         pabs[bwd] palignr ph(add|sub)(w|d|sw) pmaddubsw pmulhrsw pshufb psign[bwd]
SSE4.1        blendv?p[sd] dpp[sd] extractps insertps movntdqa mpsadbw packusdw pblendvb pblendw pcmpeqq
SSE4.1        pextr[bdq] pinsr[bdq] phminposuw pmax(sb|sd|ud|uw) pmin(sb|sd|ud|uw) pmov[sz]x(bw|bd|bq|wd|wq|dq)
SSE4.1        pmuldq pmulld ptest round[ps][sd]
SSE4.2        crc32[bwlq]? pcmp[ei]str[im] pcmpgtq
SSE4a         extrq insertq movnts[sd]
POPCNT        popcnt[wlq]?
LZCNT         lzcnt[wlq]?
# tzcnt has the bytes of rep bsf, which GCC emits for a ctz when tuning for
# generic processors and which older ones run as bsf: it fails all the same,
# for only a look at the code tells whether the operand can be zero.
BMI1          andn[lq]? bextr[lq]? blsi[lq]? blsmsk[lq]? blsr[lq]? tzcnt[wlq]?
BMI2          bzhi[lq]? mulx[lq]? pdep[lq]? pext[lq]? rorx[lq]? sarx[lq]? shlx[lq]? shrx[lq]?
TBM           blc(fill|i|ic|msk|s)[lq]? bls(fill|ic)[lq]? t1mskc[lq]? tzmsk[lq]?
MOVBE         movbe[wlq]?
ADX           adcx[lq]? adox[lq]?
AES-NI        aes(enc|enclast|dec|declast|imc|keygenassist)
PCLMULQDQ     pclmul[a-z]*dq
RDRAND        rdrand[wlq]?
RDSEED        rdseed[wlq]?
SHA           sha1(rnds4|nexte|msg1|msg2) sha256(rnds2|msg1|msg2)
XSAVE         xgetbv xsetbv xsave(c|opt|s)?(64)? xrstors?(64)?
RTM           xbegin xend xabort xtest
3DNow!        femms pavgusb pf[a-z0-9]+ pi2f[dw] pmulhrw pswapd prefetchw?
RDTSCP        rdtscp
RDPID         rdpid
CLFLUSHOPT    clflushopt
CLWB          clwb
AVX-512       k(add|andn?|mov|not|ortest|or|shift[lr]|test|unpck(bw|wd|dq)|xnor|xor)[bwdq]?
AVX/FMA/F16C  v[a-z0-9]+
'

# The emulator's log as instruction records: address, bytes, text, separated
# by tabs.  Its lines read "0x0804afd0:  31 ed    xorl  %ebp, %ebp"; bytes past
# the eighth continue on a line of their own, which adds nothing here.  Any
# other line that starts with an address means the format has changed, and
# the check would be blind: that is an error.
recordsFromLog() {  # LOG
  awk '
    !/^0x[0-9a-f]+:/ { next }
    {
      if (!match($0, /^0x[0-9a-f]+:  [0-9a-f][0-9a-f]( [0-9a-f][0-9a-f])*/)) {
        print "unreadable log line: " $0 > "/dev/stderr"; bad = 1; next
      }
      head = substr($0, 1, RLENGTH); text = substr($0, RLENGTH + 1)
      sub(/^ +/, "", text); sub(/ +$/, "", text); gsub(/  +/, " ", text)
      if (text == "") next
      address = head; sub(/:.*/, "", address)
      bytes = head; sub(/^[^:]*:  /, "", bytes)
      printf "%s\t%s\t%s\n", address, bytes, text
    }
    END { exit bad }' "$1"
}

# The first instruction at ADDRESS in the program, as objdump reads it, as an
# instruction record.
recordFromObjdump() {  # ADDRESS
  "$objdump" -d --start-address="$1" --stop-address=$(($1 + 16)) "$program" |
    awk -F'\t' '/^ *[0-9a-f]+:\t/ && NF >= 3 {
      sub(/^ */, "", $1); sub(/:$/, "", $1); sub(/ +$/, "", $2)
      while (length($1) < 8) $1 = "0" $1
      printf "0x%s\t%s\t%s\n", $1, $2, $3; exit
    }'
}

# Reads instruction records and prints, tab-separated, "extension, mnemonic,
# address, bytes, text" for each instruction past the baseline, and
# "undecoded, address" where the disassembler could not decode the bytes: the
# emulator stops translating at an instruction it refuses, so the log holds
# only the part it read.
classify() {
  awk -F'\t' -v table="$extensions" '
    BEGIN {
      rows = split(table, lines, "\n")
      for (i = 1; i <= rows; ++i) {
        fields = split(lines[i], words, " ")
        if (fields < 2 || words[1] ~ /^#/) continue
        ++count; name[count] = words[1]; pattern[count] = words[2]
        for (j = 3; j <= fields; ++j) pattern[count] = pattern[count] "|" words[j]
        pattern[count] = "^(" pattern[count] ")$"
      }
      split("lock rep repe repz repne repnz notrack bnd xacquire xrelease data16 addr32 cs ds es fs gs ss", list, " ")
      for (i in list) prefixWord[list[i]] = 1
      split("26 2e 36 3e 64 65 66 67 f0 f2 f3", list, " ")
      for (i in list) prefixByte[list[i]] = 1
    }
    # By the encoding, whatever the mnemonic: past its prefixes, an
    # instruction in the 0f 38 or 0f 3a opcode map is SSSE3 or later, and one
    # led by a VEX or EVEX prefix is AVX or later.  In 32-bit code c4, c5
    # and 62 are such prefixes only when the next byte is c0 or above.
    function byEncoding(bytes,    b, n, i) {
      n = split(bytes, b, " ")
      for (i = 1; i <= n && (b[i] in prefixByte); ++i) {}
      if (b[i] == "0f" && (b[i + 1] == "38" || b[i + 1] == "3a")) return "SSSE3 or later (0f 38/3a map)"
      if ((b[i] == "c4" || b[i] == "c5") && b[i + 1] ~ /^[c-f]/) return "AVX or later (VEX)"
      if (b[i] == "62" && b[i + 1] ~ /^[c-f]/) return "AVX-512 (EVEX)"
      return ""
    }
    {
      n = split($3, words, " ")
      for (i = 1; i < n && (words[i] in prefixWord); ++i) {}
      mnemonic = words[i]
      # One byte to a line: the first stands for the whole instruction.
      undecoded = mnemonic == ".byte" || mnemonic == "(bad)"
      if (undecoded && !previousUndecoded) print "undecoded\t" $1
      previousUndecoded = undecoded
      if (undecoded) next
      extension = ""
      for (row = 1; row <= count && extension == ""; ++row) {
        if (mnemonic ~ pattern[row]) extension = name[row]
      }
      if (extension == "") extension = byEncoding($2)
      if (extension != "" && extension != "baseline") printf "%s\t%s\t%s\t%s\t%s\n", extension, mnemonic, $1, $2, $3
    }'
}

problems=()

# The output conc must print: line 4 counts the tasks still alive, 1 to 11,
# the range the program tests accept.
expectedLines=(
  'workers=8  atomic counter=80000 \(want 80000\)'
  'sum of per-worker totals=399960000'
  'timer fired'
  'goroutines now: ([1-9]|1[01])'
  'concurrency OK'
)
checkRun() {  # WHERE STATUS STDOUT STDERR
  local where=$1 status=$2 output=$3 errors=$4 lines line index
  if [ "$status" -eq 124 ]; then
    problems+=("$where: hung after $timeLimit s and was killed")
    return
  elif [ "$status" -gt 128 ]; then
    problems+=("$where: killed by SIG$(kill -l $((status - 128)))")
  elif [ "$status" -ne 0 ]; then
    problems+=("$where: exit status $status, want 0")
  fi
  [ ! -s "$errors" ] || problems+=("$where: standard error is not empty: $(head -c 500 "$errors")")
  [ ! -s "$output" ] || [ -z "$(tail -c 1 "$output")" ] || problems+=("$where: the output ends without a newline")
  mapfile -t lines <"$output"
  if [ ${#lines[@]} -ne ${#expectedLines[@]} ]; then
    problems+=("$where: ${#lines[@]} lines of output, want ${#expectedLines[@]}: $(head -c 500 "$output")")
    return
  fi
  for index in "${!expectedLines[@]}"; do
    line=${lines[index]}
    [[ $line =~ ^(${expectedLines[index]})$ ]] ||
      problems+=("$where: line $((index + 1)) is \"$line\", want a match for ^${expectedLines[index]}\$")
  done
}

# The emulated run, each translated instruction logged.
emulated="under $(basename "$qemu") -cpu $cpu"
# Bash's own notice of a death by a signal is discarded: checkRun reports it.
{ timeout "$timeLimit" "$qemu" -cpu "$cpu" -d in_asm -D "$work/log" "$program" >"$work/out" 2>"$work/err"; } 2>/dev/null
checkRun "$emulated" $? "$work/out" "$work/err"

recordsFromLog "$work/log" >"$work/records" || problems+=("the emulator's log has lines this check cannot read")
translated=$(cut -f1 "$work/records" | sort -u | wc -l)
[ "$translated" -gt 0 ] || problems+=("the emulator logged no instructions, so none could be checked")

classify <"$work/records" >"$work/findings"
# Where the disassembler in the log gave up, objdump reads the whole
# instruction from the program file.
awk -F'\t' '$1 == "undecoded" { print $2 }' "$work/findings" | sort -u >"$work/undecoded"
while read -r address; do
  record=$(recordFromObjdump "$address")
  finding=$(printf '%s\n' "$record" | classify)
  if [ -z "$record" ] || [[ $finding == undecoded* ]]; then
    finding=$(printf 'undecodable\t?\t%s\t\t(not an instruction objdump knows)' "$address")
  elif [ -z "$finding" ]; then
    finding=$(printf 'refused-by-the-emulator\t?\t%s' "$record")
  fi
  printf '%s\n' "$finding" >>"$work/findings"
done <"$work/undecoded"

# One line per mnemonic: its extension, where it first ran and how often.
beyond=$(awk -F'\t' '$1 != "undecoded" && !seen[$0]++' "$work/findings" | sort -s -t$'\t' -k1,2 |
  awk -F'\t' '{
      key = $1 FS $2
      if (!(key in places)) { order[++n] = key; first[key] = $5 " at " $3 " (" $4 ")" }
      ++places[key]
    }
    END {
      for (i = 1; i <= n; ++i) {
        split(order[i], part, FS)
        more = places[order[i]] > 1 ? ", and at " places[order[i]] - 1 " more addresses" : ""
        printf "  %s: %s%s\n", part[1], first[order[i]], more
      }
    }')
[ -z "$beyond" ] || problems+=("instructions past SSE2 were translated:"$'\n'"$beyond")

# Natively, where the kernel can: the processor then has whatever it has, so
# only the output is checked.  An enabled binfmt_misc entry for 32-bit x86
# ELF would hand the program to an emulator, whatever the kernel can do.
native=""
for entry in /proc/sys/fs/binfmt_misc/*; do
  if grep -qx enabled "$entry" 2>/dev/null && grep -Eq '^magic 7f454c460101.*0300$' "$entry"; then
    native="native run: skipped, binfmt_misc hands 32-bit x86 programs to $(sed -n 's/^interpreter //p' "$entry")"
  fi
done
if [ -z "$native" ]; then
  # Through bash's exec: timeout's own would hand a file the kernel cannot
  # execute to the shell as a script.
  { timeout "$timeLimit" bash -c 'exec "$0"' "$program" >"$work/native-out" 2>"$work/native-err"; } 2>/dev/null
  status=$?
  if [ "$status" -eq 126 ] && grep -q 'Exec format error' "$work/native-err"; then
    native="native run: skipped, this kernel cannot execute 32-bit x86 code"
  else
    checkRun "native run" "$status" "$work/native-out" "$work/native-err"
    native="native run: checked"
  fi
fi

echo "program: $program"
echo "$emulated: instructions at $translated addresses translated"
echo "$native"
if [ ${#problems[@]} -gt 0 ]; then
  printf 'FAILED:\n'
  printf '%s\n' "${problems[@]}"
  exit 1
fi
echo "every translated instruction is i686 with SSE2, and the output is right"
