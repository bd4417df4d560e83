<?php
// What PHP's mbstring and intl make of each text given (in hexadecimal) on
// the command line: one line per text, the results in the order of
// kUnicodeResults in unicode_test.cpp, each in hexadecimal, joined by "|".
foreach (array_slice($argv, 1) as $hex) {
    $s = hex2bin($hex);
    $results = [
        (string) mb_strlen($s, 'UTF-8'),
        mb_substr($s, 1, 3, 'UTF-8'),
        mb_substr($s, -3, null, 'UTF-8'),
        mb_substr($s, 2, -1, 'UTF-8'),
        mb_strtoupper($s, 'UTF-8'),
        mb_strtolower($s, 'UTF-8'),
        Normalizer::normalize($s, Normalizer::FORM_C),
        Normalizer::normalize($s, Normalizer::FORM_D),
        Normalizer::normalize($s, Normalizer::FORM_KC),
        Normalizer::normalize($s, Normalizer::FORM_KD),
        mb_check_encoding($s, 'UTF-8') ? 'true' : 'false',
    ];
    echo implode('|', array_map('bin2hex', $results)), "\n";
}
