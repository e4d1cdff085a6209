#!/usr/bin/env bash
# Notification mail through a real mail transfer agent: Debian's exim4
# (exim4-daemon-light) in local-delivery-only mode delivers to local
# mailboxes. The test posts an article and a reply to it through the web
# server and finds the reply's two notifications (to the board's
# administrator and to the poster of the answered article) in the mailboxes,
# checking their header lines byte for byte. That board is in EUC-KR, whose
# mail keeps the legacy header lines; a second board in UTF-8 sends MIME
# mail that Python's email package must read back exactly as posted.
#
# Usage: tests/web/mail_test.sh BASE_URL SITE_DIR   (run as root: it adds two
# local users and the mail domain palaver.test to exim's local domains)
set -uo pipefail

base=$1
site=$2
port=${base##*:}
project=$(cd "$(dirname "$0")/../.." && pwd)
board=mailtest
domain=palaver.test
admin_user=palaveradm
poster_user=palaverusr
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok - $1"; }
fail() { failed=$((failed + 1)); echo "FAIL - $1"; }
finish() { echo "$passed passed, $failed failed"; [ "$failed" = 0 ]; exit $?; }

# ---- the mail transfer agent: local delivery only, plus our test domain
if [ ! -x /usr/sbin/exim4 ]; then
  fail "exim4 is not installed"; finish
fi
conf=/etc/exim4/update-exim4.conf.conf
if ! grep -q "^dc_eximconfig_configtype='local'" "$conf" \
   || ! grep -q "^dc_other_hostnames=.*$domain" "$conf"; then
  sed -i -e "s/^dc_eximconfig_configtype=.*/dc_eximconfig_configtype='local'/" \
         -e "s/^dc_local_interfaces=.*/dc_local_interfaces='127.0.0.1 ; ::1'/" "$conf"
  if grep -q "^dc_other_hostnames='\(.*\)'" "$conf"; then
    sed -i "s/^dc_other_hostnames='\(.*\)'/dc_other_hostnames='\1;$domain'/; s/=';/='/" "$conf"
  else
    echo "dc_other_hostnames='$domain'" >> "$conf"
  fi
  update-exim4.conf
fi
for u in "$admin_user" "$poster_user"; do
  id "$u" >/dev/null 2>&1 || useradd -m -s /usr/sbin/nologin "$u"
  # exim delivers as the user from the user's home directory
  home=$(getent passwd "$u" | cut -d: -f6)
  [ -d "$home" ] || { mkdir -p "$home" && chown "$u" "$home"; }
done
# Drop what an earlier run left queued, then start from empty mailboxes
# (removed, not truncated: exim creates them with the owner it expects).
exiqgrep -i -r "$domain" 2>/dev/null | xargs -r /usr/sbin/exim4 -Mrm >/dev/null 2>&1 || true
rm -f "/var/mail/$admin_user" "/var/mail/$poster_user"
admin_mail=$admin_user@$domain
poster_mail=$poster_user@$domain

# ---- a board that mails both the administrator and the answered poster
cgi_dir=$site/cgi-bin
real_base=$(sed -n 's/^[ \t]*RealBasePath[ \t]*=[ \t]*//p' "$cgi_dir/Palaver.conf" | head -1)
# The root password is still the initial one (the browser tests change it later).
root_pw=$(sed -n 's/^[ \t]*InitialRootPassword[ \t]*=[ \t]*//p' "$cgi_dir/Palaver.conf" | head -1)
root_pw=${root_pw:-4817}
# A fresh board, so the article numbers are known: remove an earlier one.
curl -s -o /dev/null --data-urlencode "password=$root_pw" --data "mode=rm_db&db=$board" "$base/cgi-bin/PalaverAdmin.cgi"
curl -s -o /dev/null --data-urlencode "password=$root_pw" --data "mode=create&db=$board" "$base/cgi-bin/PalaverAdmin.cgi"
if [ -e "$real_base/data/$board.db" ]; then ok "board created through the Center"; else fail "board creation"; finish; fi
python3 "$project/scripts/configure-board.py" "$cgi_dir" "$board" \
  --set cPassword=mailpw --set cPassword2=mailpw --set cLanguage=english --set cCharSet=euc-kr \
  --set cAdminName="Board Admin" --set cAdminEmail="$admin_mail" \
  --set cMailToAdmin=true --set cMailToSender=true --set cUseSysDefMail=true \
  --set cSpamGuard=false \
  && ok "board configured" || { fail "board configuration"; finish; }

post() {  # num name email subject text
  curl -s --max-time 60 -o "$work/page" -w '%{http_code}' \
    -F db=${post_board:-$board} -F mode=writesave -F "num=$1" -F page=1 -F ftype=6 -F fval= \
    -F "pName=$2" -F "pEmail=$3" -F pPassword=pw -F "pSubject=$4" -F "pText=$5" \
    "$base/cgi-bin/Palaver.cgi"
}

mailbox_count() {  # user -> number of messages in the mbox
  local n
  n=$(grep -c '^From ' "/var/mail/$1" 2>/dev/null)
  echo "${n:-0}"
}

wait_for_mail() {  # user count
  for _ in $(seq 1 100); do
    [ "$(mailbox_count "$1")" -ge "$2" ] && return 0
    sleep 0.2
  done
  return 1
}

code=$(post 0 "Original Poster" "$poster_mail" "Mail check" "The first article.")
[ "$code" = 200 ] && ok "article posted" || fail "article post ($code)"
wait_for_mail "$admin_user" 1 && ok "administrator notified of the article" \
  || fail "no mail for the article"
sleep 1
rm -f "/var/mail/$admin_user" "/var/mail/$poster_user"

code=$(post 1 "O'Neil \"Replier\"" "replier@example.com" "Re: Mail check" "An answer.")
[ "$code" = 200 ] && grep -aq 'http-equiv="refresh"' "$work/page" && ok "reply posted through the web server" \
  || fail "reply post ($code): $(head -c 300 "$work/page")"

check_message() {  # user recipient
  local user=$1 to=$2 box=/var/mail/$1
  if ! wait_for_mail "$user" 1; then
    fail "no notification in the mailbox of $user"
    return
  fi
  sleep 0.5
  [ "$(mailbox_count "$user")" = 1 ] && ok "exactly one message for $user" \
    || fail "$(mailbox_count "$user") messages for $user"
  # The header block of the message: after the mbox separator, up to the blank line.
  awk 'NR > 1 && /^$/ { exit } NR > 1' "$box" > "$work/headers"
  local expected=(
    "Subject: Re: Mail check"
    "From: \"Palaver ($board:2)\" <$admin_mail>"
    "Reply-To: \"O\`Neil \`Replier\`\" <replier@example.com>"
    "To: $to"
    "Organization: Palaver demo site"
    "X-Mailer: Palaver Summit Edition (Unix)"
  )
  local line
  for line in "${expected[@]}"; do
    if grep -qxF -- "$line" "$work/headers"; then
      ok "$user: header «$line»"
    else
      fail "$user: header «$line» missing; headers were:"
      sed 's/^/    /' "$work/headers"
    fi
  done
  for line in " View.....: http://127.0.0.1:$port/cgi-bin/Palaver.cgi?db=$board&mode=read&num=2" \
              " Reply....: http://127.0.0.1:$port/cgi-bin/Palaver.cgi?db=$board&mode=reply&num=2" \
              "An answer." \
              "A new article has been posted on a Palaver board."; do
    grep -qxF -- "$line" "$box" && ok "$user: body line «$line»" || fail "$user: body line «$line» missing"
  done
}
check_message "$admin_user" "$admin_mail"
check_message "$poster_user" "$poster_mail"

# ---- a UTF-8 board: MIME messages with encoded words, read by a mail parser
post_board=mailutf8
rm -f "/var/mail/$admin_user" "/var/mail/$poster_user"
curl -s -o /dev/null --data-urlencode "password=$root_pw" --data "mode=rm_db&db=$post_board" "$base/cgi-bin/PalaverAdmin.cgi"
curl -s -o /dev/null --data-urlencode "password=$root_pw" --data "mode=create&db=$post_board" "$base/cgi-bin/PalaverAdmin.cgi"
python3 "$project/scripts/configure-board.py" "$cgi_dir" "$post_board" \
  --set cPassword=mailpw --set cPassword2=mailpw --set cLanguage=korean --set cCharSet=utf-8 \
  --set cAdminName="게시판 관리자" --set cAdminEmail="$admin_mail" \
  --set cMailToAdmin=true --set cMailToSender=true --set cUseSysDefMail=true \
  --set cSpamGuard=false \
  && ok "UTF-8 board configured" || { fail "UTF-8 board configuration"; finish; }
code=$(post 0 "김철수" "$poster_mail" "한글 제목: 안녕하세요, 여러분 반갑습니다" "첫 글입니다.")
[ "$code" = 200 ] && ok "Korean article posted" || fail "Korean article post ($code)"
wait_for_mail "$admin_user" 1 || fail "no mail for the Korean article"
sleep 1
rm -f "/var/mail/$admin_user" "/var/mail/$poster_user"
code=$(post 1 "山田 \"太郎\"" "" "Re: 한글 제목: 안녕하세요, 여러분 반갑습니다" "答えです。")
[ "$code" = 200 ] && ok "Japanese reply posted" || fail "Japanese reply post ($code)"

check_utf8_message() {  # user, recipient name, recipient address
  if ! wait_for_mail "$1" 1; then fail "no UTF-8 notification for $1"; return; fi
  sleep 0.5
  local result
  result=$(python3 - "/var/mail/$1" "$2" "$3" <<'PY'
import mailbox, sys
from email import message_from_binary_file
from email.policy import default
box, to_name, to_address = sys.argv[1:4]
messages = list(mailbox.mbox(box, factory=lambda f: message_from_binary_file(f, policy=default)))
m = messages[0]
problems = []
def expect(what, got, wanted):
    if got != wanted:
        problems.append(f"{what}: {got!r} != {wanted!r}")
expect("messages", len(messages), 1)
expect("subject", str(m["subject"]), "Re: 한글 제목: 안녕하세요, 여러분 반갑습니다")
expect("from", m["from"].addresses[0].display_name, "Palaver (mailutf8:2)")
expect("to name", m["to"].addresses[0].display_name, to_name)
expect("to address", m["to"].addresses[0].addr_spec, to_address)
expect("reply-to", m["reply-to"], None)
expect("charset", m.get_content_charset(), "utf-8")
body = m.get_content()
for line in (" Name.....: 山田 \"太郎\" (mailto:)", " Subject..: Re: 한글 제목: 안녕하세요, 여러분 반갑습니다", "答えです。"):
    if line not in body.split("\n"):
        problems.append(f"body line {line!r} missing")
print("; ".join(problems) or "ok")
PY
)
  [ "$result" = ok ] && ok "$1: UTF-8 notification read back exactly" || fail "$1: $result"
}
check_utf8_message "$admin_user" "게시판 관리자" "$admin_mail"
check_utf8_message "$poster_user" "김철수" "$poster_mail"

finish
