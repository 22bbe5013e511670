/*
 * torvelund's own YARA rules for PHP web shells. Each rule describes a way shells work, not one
 * shell, and asks for something no ordinary PHP application does. The scanner defines the
 * variables filename, filepath, extension (lower case, with its dot), filetype and owner.
 */

rule PhpShell_EvalRequest
{
    meta:
        description = "eval() or assert() of request input: directly, through decoding or other calls (base64, gzip, rot13, trim, ...), or kept in a variable first in a small script"
        author = "torvelund"
    strings:
        $through_calls = /\b(eval|assert)\s*\(\s*@?\s*([A-Za-z_][A-Za-z0-9_]{1,30}\s*\(\s*@?\s*){0,5}\$_(POST|GET|REQUEST|COOKIE)\b/ nocase
        $kept = /\$[A-Za-z_][A-Za-z0-9_]*\s*=\s*@?\s*([A-Za-z_][A-Za-z0-9_]{1,30}\s*\(\s*){0,4}\$_(POST|GET|REQUEST|COOKIE)\s*\[/
        $run_kept = /\b(eval|assert)\s*\(\s*@?\s*\$[A-Za-z_][A-Za-z0-9_]*\s*\)/ nocase
    condition:
        $through_calls or (filesize < 3KB and $kept and $run_kept)
}

rule PhpShell_FileManagerPanel
{
    meta:
        description = "a small PHP file that lists directories with their owners, runs shell commands and takes uploads: the panel of a file-manager shell"
        author = "torvelund"
    strings:
        $owner1 = "posix_getpwuid" nocase
        $owner2 = "posix_getgrgid" nocase
        $cmd1 = /\b(shell_exec|passthru|proc_open|popen|system|exec)\s*\(/ nocase
        $upload1 = "move_uploaded_file" nocase
        $upload2 = "$_FILES" nocase
        $list1 = /\b(scandir|opendir|readdir|glob)\s*\(/ nocase
        $perm1 = "fileperms" nocase
        $info1 = "php_uname" nocase
        $info2 = "disk_free_space" nocase
        $info3 = "ini_get('disable_functions')" nocase
        $info4 = "ini_get(\"disable_functions\")" nocase
        $req = /\$_(POST|GET|REQUEST)\s*\[/
    condition:
        filesize < 400KB and $req and any of ($owner*) and $cmd1 and any of ($upload*) and
        $list1 and 1 of ($perm1, $info*)
}

rule PhpShell_ImageHeaderPhp
{
    meta:
        description = "a file that begins like a GIF, PNG or JPEG image but carries PHP code: an upload filter's image check passed, a PHP script in fact"
        author = "torvelund"
    strings:
        $php = "<?php" nocase
        $run = /\b(eval|assert|system|passthru|shell_exec|proc_open|popen|exec|move_uploaded_file|file_put_contents|base64_decode|gzinflate)\s*\(/ nocase
        $req = /\$_(POST|GET|REQUEST|COOKIE|FILES)\b/
    condition:
        (uint32(0) == 0x38464947 or uint32(0) == 0x474e5089 or (uint16(0) == 0xd8ff and uint8(2) == 0xff)) and
        $php and ($php in (0..1024) or ($run and $req))
}

rule PhpShell_PhpInImageName
{
    meta:
        description = "PHP code that runs commands or request input in a file named as an image or icon, which an include() elsewhere loads"
        author = "torvelund"
    strings:
        $run = /\b(eval|assert|system|passthru|shell_exec|proc_open|popen|exec|create_function|gzinflate|base64_decode|str_rot13)\s*\(/ nocase
        $req = /\$_(POST|GET|REQUEST|COOKIE|FILES|SERVER)\b/
        $obfuscated = /\\x[0-9a-fA-F]{2}(\\x[0-9a-fA-F]{2}){7}/
    condition:
        filetype == "php" and
        (extension == ".jpg" or extension == ".jpeg" or extension == ".png" or
         extension == ".gif" or extension == ".ico" or extension == ".bmp" or
         extension == ".webp" or extension == ".svg") and
        $run and ($req or $obfuscated)
}

rule PhpShell_LongEncodedEval
{
    meta:
        description = "eval() of a long encoded literal unpacked in place: a payload hidden behind base64, gzip or rot13 on one line"
        author = "torvelund"
    strings:
        $run = /\b(eval|assert)\s*\(\s*@?\s*((base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|strrev|convert_uudecode|hex2bin)\s*\(\s*@?\s*){1,5}["'][A-Za-z0-9+\/=\\]{400}/ nocase
    condition:
        $run
}

rule PhpShell_PregReplaceEvalRequest
{
    meta:
        description = "preg_replace() with the /e modifier, which evaluates its replacement, fed by request input"
        author = "torvelund"
    strings:
        $e = /preg_replace\s*\(\s*["']([^"'\\]|\\.){1,200}[\/#|!~@][imsxuUXADS]*e[imsxuUXADS]*["']\s*,[^;]{0,300}\$_(POST|GET|REQUEST|COOKIE)\b/ nocase
    condition:
        $e
}

rule Htaccess_PhpInImages
{
    meta:
        description = "an .htaccess that hands images to the PHP interpreter, so that a shell uploaded as a picture runs"
        author = "torvelund"
    strings:
        $type = /(AddType|AddHandler|SetHandler)[ \t]+application\/x-httpd-[a-z0-9._-]*php[a-z0-9._-]*([ \t]+\.?[a-z0-9]+)*[ \t]+\.?(jpe?g|png|gif|ico|bmp|webp|svg)\b/ nocase
        $match = /<Files(Match)?[ \t]+"?[^>\n]{0,60}(jpe?g|png|gif|ico)[^>\n]{0,40}>[ \t\r\n]*(SetHandler|AddHandler|AddType|ForceType)[ \t]+application\/x-httpd-[a-z0-9._-]*php/ nocase
    condition:
        (filename == ".htaccess" or extension == ".htaccess") and filesize < 200KB and any of them
}

rule Htaccess_PrependFromUploads
{
    meta:
        description = "every PHP page of a site made to run first a file kept among uploads, images or temporary files"
        author = "torvelund"
    strings:
        $prepend = /auto_(prepend|append)_file[ \t="']+[^\n]{0,160}(\/tmp\/|\/dev\/shm\/|\/uploads\/|\.(jpe?g|png|gif|ico|txt|log)\b)/ nocase
    condition:
        (filename == ".htaccess" or filename == ".user.ini" or filename == "php.ini" or
         extension == ".htaccess" or extension == ".ini") and filesize < 200KB and $prepend
}

rule Htaccess_SearchReferrerRedirect
{
    meta:
        description = "an .htaccess that sends visitors coming from a search engine to another site, the doorway of SEO spam"
        author = "torvelund"
    strings:
        $cond = /RewriteCond[ \t]+%\{HTTP_REFERER\}[^\n]{0,80}(google|yahoo|bing|yandex|baidu)/ nocase
        $rule = /RewriteRule[ \t]+[^\n]{0,80}https?:\/\// nocase
    condition:
        (filename == ".htaccess" or extension == ".htaccess") and filesize < 200KB and $cond and $rule
}
