/* The survey form's behaviour: saves each score and justification as the user gives them and
   merges the fragment the server returns into the form. A static file, not a template, so it
   holds no value of any one survey request: the save address comes from the data-endpoint
   attribute of #nps-root. The page loads it with defer, so it runs once the whole document is
   parsed. It reports what the saves are doing in the data-estado attribute of #nps-root (pronto,
   salvando, salvo, erro).

   Framed by a host page through the integration kit, the frame's address carries, after "#",
   the host's origin (origem=) and optionally its theme colour (cor=). The form then tells that
   origin, and no other, its height and what happened ("salvo", "finalizado", "fechar"); with no
   valid origin it tells nobody. */
(function () {
  "use strict";

  var kMaxJustificativaBytes = 2000;
  var kPausaTextoMs = 800;
  var kPausaSetasMs = 700;
  var kPausaAvisoMs = 1000;

  var root = document.getElementById("nps-root");
  var statusBox = document.getElementById("nps-status");
  var erroBox = document.getElementById("nps-erro");
  var tentarBotao = document.getElementById("nps-tentar");
  var avisoBox = document.getElementById("justificativa-aviso");
  var endpoint = root.getAttribute("data-endpoint");
  var encoder = new TextEncoder();

  var mensagensDeErro = {
    "nota invalida": "A nota precisa ser um número de 1 a 10.",
    "nada_para_atualizar": "Não havia nada para salvar.",
    "json_invalido": "O servidor não entendeu os dados enviados. Recarregue a página e tente de novo.",
    "produto_invalido": "O endereço deste formulário não é válido: o produto não foi reconhecido."
  };
  var kFalhaNoServidor = "Houve uma falha no servidor.";
  var kSemConexao = "Sem conexão: tentamos de novo assim que ela voltar.";
  var kEscolhaUmaNota = "Escolha uma nota de 1 a 10 antes de enviar.";
  var kTextoNaoSalvo = "O motivo passou do limite de 2.000 caracteres e não foi salvo: encurte o texto para salvá-lo.";

  /* --- The host page ------------------------------------------------------------------------ */

  function lerHost() {
    if (window.parent === window) return null;
    var dados = new URLSearchParams(location.hash.slice(1));
    var origem = dados.get("origem") || "";
    try {
      if (!/^https?:\/\/[^/?#]+$/.test(origem) || new URL(origem).origin !== origem) return null;
    } catch (e) {
      return null;
    }
    return { origem: origem, cor: dados.get("cor") || "" };
  }
  var host = lerHost();

  /* Only to the host's own origin, never "*": a page of any other origin that frames the form
     hears nothing. */
  function avisarHost(tipo, dados) {
    if (!host) return;
    var mensagem = { nps: tipo };
    for (var chave in dados) mensagem[chave] = dados[chave];
    window.parent.postMessage(mensagem, host.origem);
  }

  /* The host's theme colour, checked again here: a plain hex colour or nothing. The text on it is
     black or white, whichever reads better. */
  function aplicarCor(cor) {
    if (!/^#([0-9a-f]{3}|[0-9a-f]{6})$/i.test(cor)) return;
    var hex = cor.length === 4 ? cor.replace(/[0-9a-f]/gi, "$&$&") : cor;
    var canal = function (i) {
      var c = parseInt(hex.substr(i, 2), 16) / 255;
      return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
    };
    var luz = 0.2126 * canal(1) + 0.7152 * canal(3) + 0.0722 * canal(5);
    var contraBranco = 1.05 / (luz + 0.05);
    var estilo = document.documentElement.style;
    estilo.setProperty("--nps-cor", cor);
    estilo.setProperty("--nps-cor-texto", contraBranco >= (luz + 0.05) / 0.05 ? "#ffffff" : "#111827");
    /* The focus ring takes the colour too where it stands out from the light background. */
    if (contraBranco >= 3) estilo.setProperty("--nps-cor-foco", cor);
  }

  if (host) {
    aplicarCor(host.cor);
    var ultimaAltura = 0;
    new ResizeObserver(function () {
      var altura = Math.ceil(document.body.getBoundingClientRect().height);
      if (altura === ultimaAltura) return;
      ultimaAltura = altura;
      avisarHost("altura", { altura: altura });
    }).observe(document.body);
  }

  /* --- State ---------------------------------------------------------------------------------- */

  /* What changed since the last successful save; a failed save leaves its fields marked, so the
     next one carries them again. */
  var alterado = { nota: false, justificativa: false };
  var emAndamento = false;
  var salvarDeNovo = false;
  var finalizarDeNovo = false;
  /* A finish asked for and not yet answered: the button does nothing meanwhile. */
  var finalizando = false;
  /* After finishing, the user asked to change the answer: the fields stay shown. */
  var editando = false;
  /* The last failed save could work if tried again (no connection, a server fault). */
  var falhaRecuperavel = null;
  var temporizadorTexto = 0;
  var temporizadorNota = 0;
  var temporizadorAviso = 0;
  var viaSetas = false;
  var interacaoAvisada = false;
  /* The score on screen is not the stored one: its save failed. */
  var notaPendente = false;
  /* A text the server refused as too long (it trims a few characters this page does not): kept
     out of the saves like one this page counts as too long. */
  var textoRecusado = null;

  function campoJustificativa() { return document.getElementById("justificativa"); }
  function formulario() { return document.getElementById("nps-form"); }

  function notaEscolhida() {
    var marcada = root.querySelector("input[name=nota]:checked");
    return marcada ? parseInt(marcada.value, 10) : null;
  }

  function bytesDoTexto(texto) { return encoder.encode(texto.trim()).length; }

  function milhares(n) { return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, "."); }

  /* --- The justification's counter ---------------------------------------------------------- */

  /* How many characters, taken from the end, must go for the text to fit: what a person deletes. */
  function caracteresAMais(texto) {
    var excesso = bytesDoTexto(texto) - kMaxJustificativaBytes;
    var pontos = Array.from(texto.trim());
    var n = 0;
    while (excesso > 0 && n < pontos.length) {
      excesso -= encoder.encode(pontos[pontos.length - 1 - n]).length;
      n++;
    }
    return n;
  }

  function textoLongoDemais() {
    var campo = campoJustificativa();
    return campo !== null && (bytesDoTexto(campo.value) > kMaxJustificativaBytes || campo.value === textoRecusado);
  }

  function textoDaContagem() {
    var campo = campoJustificativa();
    var restam = kMaxJustificativaBytes - bytesDoTexto(campo.value);
    if (campo.value === textoRecusado) return "Texto longo demais: encurte-o um pouco";
    if (restam >= 0) return restam === 1 ? "resta 1 caractere" : "restam " + milhares(restam) + " caracteres";
    var aMais = caracteresAMais(campo.value);
    return "Texto longo demais: apague " + milhares(aMais) + (aMais === 1 ? " caractere" : " caracteres");
  }

  /* quando: "agora" or "depois" (after a pause in the typing) for the screen-reader line, or
     "nunca" when nothing the user did changed the text. */
  function atualizarContagem(quando) {
    var campo = campoJustificativa();
    var contagem = document.getElementById("justificativa-contagem");
    if (!campo || !contagem) return;
    var excedido = textoLongoDemais();
    var texto = campo.value === "" ? "Até 2.000 caracteres" : textoDaContagem();
    contagem.textContent = texto;
    contagem.classList.toggle("nps-excedido", excedido);
    if (excedido) campo.setAttribute("aria-invalid", "true");
    else campo.removeAttribute("aria-invalid");
    if (quando === "nunca") return;
    if (temporizadorAviso) clearTimeout(temporizadorAviso);
    var falar = function () { temporizadorAviso = 0; avisoBox.textContent = texto; };
    if (quando === "agora") falar();
    else temporizadorAviso = setTimeout(falar, kPausaAvisoMs);
  }

  /* --- Messages ------------------------------------------------------------------------------- */

  /* Scrolls the frame, not the host page, so that a message lies inside what the frame shows. */
  function mostrarNaMoldura(elemento) {
    var caixa = elemento.getBoundingClientRect();
    if (caixa.bottom > window.innerHeight) window.scrollBy(0, caixa.bottom - window.innerHeight + 8);
    else if (caixa.top < 0) window.scrollBy(0, caixa.top - 8);
  }

  function anunciar(texto) {
    erroBox.textContent = "";
    tentarBotao.hidden = true;
    statusBox.textContent = texto;
    if (texto) mostrarNaMoldura(statusBox);
  }

  function mostrarErro(texto, recuperavel) {
    statusBox.textContent = "";
    erroBox.textContent = texto;
    tentarBotao.hidden = !recuperavel;
    mostrarNaMoldura(recuperavel ? tentarBotao : erroBox);
  }

  /* A sentence for a failed reply; the reply's body is read only as one of the service's JSON
     error codes and is never shown: a proxy's error page gets the same fixed sentence. */
  function falhaDaResposta(resposta, corpo) {
    var codigo = "";
    if ((resposta.headers.get("Content-Type") || "").indexOf("application/json") === 0) {
      try { codigo = String(JSON.parse(corpo).error || ""); } catch (e) { codigo = ""; }
    }
    if (Object.prototype.hasOwnProperty.call(mensagensDeErro, codigo)) {
      return { texto: mensagensDeErro[codigo], recuperavel: false, codigo: codigo };
    }
    return { texto: kFalhaNoServidor, recuperavel: true, codigo: codigo };
  }

  function oQueNaoFoiSalvo(corpo) {
    if (corpo.finalizar) return "Sua resposta ainda não foi enviada. ";
    if ("nota" in corpo) return "A nota " + corpo.nota + " ainda não foi salva. ";
    return "O motivo ainda não foi salvo. ";
  }

  function mensagemDeSucesso(corpo) {
    if (corpo.finalizar) return "Resposta enviada.";
    if ("nota" in corpo && "justificativa" in corpo) return "Nota " + corpo.nota + " e motivo salvos.";
    if ("nota" in corpo) return "Nota " + corpo.nota + " salva.";
    return "Motivo salvo.";
  }

  /* --- Merging a fragment --------------------------------------------------------------------- */

  /* Makes `velho` (in the page) look like `novo` (from the server) while keeping every element
     that matches: children with an id match the page's element of that id, others the next one
     of the same kind. A matched element keeps its identity, so the focus, the caret and what the
     user is typing survive. The fields' values are set by the caller. */
  function fundir(velho, novo) {
    var i;
    for (i = velho.attributes.length - 1; i >= 0; i--) {
      if (!novo.hasAttribute(velho.attributes[i].name)) velho.removeAttribute(velho.attributes[i].name);
    }
    for (i = 0; i < novo.attributes.length; i++) {
      var atributo = novo.attributes[i];
      if (velho.getAttribute(atributo.name) !== atributo.value) velho.setAttribute(atributo.name, atributo.value);
    }
    if (velho.tagName === "TEXTAREA") {
      if (velho.defaultValue !== novo.defaultValue) velho.defaultValue = novo.defaultValue;
      return;
    }
    var antigos = Array.prototype.slice.call(velho.childNodes);
    var novos = Array.prototype.slice.call(novo.childNodes);
    var usados = [];
    var cursor = 0;
    var pares = novos.map(function (n) {
      var par = null;
      if (n.nodeType === 1 && n.id) {
        var candidato = document.getElementById(n.id);
        if (candidato && candidato.parentNode === velho && candidato.tagName === n.tagName) par = candidato;
      } else {
        for (var j = cursor; j < antigos.length; j++) {
          var a = antigos[j];
          if (a.nodeName === n.nodeName && usados.indexOf(a) < 0 && !(a.nodeType === 1 && a.id)) {
            par = a;
            cursor = j + 1;
            break;
          }
        }
      }
      if (par) usados.push(par);
      return par;
    });
    antigos.forEach(function (a) { if (usados.indexOf(a) < 0) velho.removeChild(a); });
    var referencia = velho.firstChild;
    novos.forEach(function (n, k) {
      var par = pares[k];
      if (!par) {
        velho.insertBefore(n, referencia);
        return;
      }
      if (par.nodeType === 1) fundir(par, n);
      else if (par.nodeValue !== n.nodeValue) par.nodeValue = n.nodeValue;
      if (par === referencia) referencia = par.nextSibling;
      else velho.insertBefore(par, referencia);
    });
  }

  function ajustarModo(raiz) {
    var campos = raiz.querySelector("#nps-campos");
    var obrigado = raiz.querySelector("#nps-obrigado");
    if (!editando || !campos) return;
    campos.removeAttribute("hidden");
    if (obrigado) obrigado.setAttribute("hidden", "");
  }

  /* The fragment tells what is stored. Text the user is still editing (typed since, or the field
     has the focus: the server trims what it stores) and a score chosen meanwhile are kept.
     Returns false when the reply is not the form's fragment. */
  function aplicarFragmento(html) {
    var molde = document.createElement("template");
    molde.innerHTML = html;
    var novo = molde.content.querySelector("#nps-form");
    if (!novo) return false;
    ajustarModo(molde.content);

    var campo = campoJustificativa();
    var emEdicao = alterado.justificativa || document.activeElement === campo || textoLongoDemais();
    var digitado = campo.value;
    var nota = alterado.nota ? notaEscolhida() : null;
    var estavaNosCampos = document.getElementById("nps-campos").contains(document.activeElement);

    fundir(formulario(), novo);

    campo = campoJustificativa();
    var valor = emEdicao ? digitado : campo.defaultValue;
    if (campo.value !== valor) campo.value = valor;
    var guardada = parseInt(formulario().getAttribute("data-nota"), 10);
    var marcar = alterado.nota ? nota : (isNaN(guardada) ? null : guardada);
    root.querySelectorAll("input[name=nota]").forEach(function (opcao) {
      opcao.checked = parseInt(opcao.value, 10) === marcar;
    });
    var campos = document.getElementById("nps-campos");
    if (estavaNosCampos && campos.hidden) {
      var obrigado = document.getElementById("nps-obrigado");
      if (obrigado) obrigado.focus();
    }
    marcarNotaPendente(notaPendente);
    atualizarEstadoDoBotao();
    atualizarContagem("nunca");
    return true;
  }

  /* --- Saving --------------------------------------------------------------------------------- */

  function atualizarEstadoDoBotao() {
    var botao = document.getElementById("finalizar");
    if (!botao) return;
    if (finalizando) botao.setAttribute("aria-disabled", "true");
    else botao.removeAttribute("aria-disabled");
  }

  function marcarNotaPendente(pendente) {
    notaPendente = pendente;
    if (pendente) formulario().setAttribute("data-nota-pendente", "");
    else formulario().removeAttribute("data-nota-pendente");
  }

  /* The body of the next save. A justification over the limit stays out, so the score and the
     finish are saved without it; `semTexto` says so to the caller. */
  function montarCorpo(finalizar) {
    var corpo = {};
    var nota = notaEscolhida();
    var campo = campoJustificativa();
    if ((alterado.nota || finalizar) && nota !== null) corpo.nota = nota;
    var querTexto = campo && (alterado.justificativa || (finalizar && campo.value.trim() !== ""));
    var semTexto = querTexto && textoLongoDemais();
    if (querTexto && !semTexto) corpo.justificativa = campo.value;
    if (finalizar) corpo.finalizar = true;
    return { corpo: corpo, semTexto: semTexto };
  }

  function salvar(finalizar) {
    salvarDeNovo = true;
    if (finalizar) finalizarDeNovo = true;
    enviarPendente();
  }

  function enviar(corpo) {
    return fetch(endpoint, {
      method: "PATCH",
      headers: { "Content-Type": "application/json", "HX-Request": "true" },
      body: JSON.stringify(corpo),
      credentials: "same-origin"
    });
  }

  /* Resolves with { estado, aviso } once the reply has been taken in. */
  function tratarResposta(corpo, resposta) {
    return resposta.text().then(function (texto) {
      var html = (resposta.headers.get("Content-Type") || "").indexOf("text/html") === 0;
      if (resposta.ok && (!html || aplicarFragmento(texto))) return { estado: "salvo" };
      var falha = resposta.ok ? { texto: kFalhaNoServidor, recuperavel: true } : falhaDaResposta(resposta, texto);
      if (falha.codigo === "justificativa muito longa" && "justificativa" in corpo) {
        textoRecusado = corpo.justificativa;
        return { estado: "repetir" };
      }
      return { estado: "erro", falha: falha };
    });
  }

  /* One save at a time, in order: a change made while a save runs is sent after it, so the
     stored values always end as the last ones chosen. */
  function enviarPendente() {
    if (emAndamento || !salvarDeNovo) return;
    var finalizar = finalizarDeNovo;
    salvarDeNovo = false;
    finalizarDeNovo = false;
    var montado = montarCorpo(finalizar);
    var corpo = montado.corpo;
    if (Object.keys(corpo).length === 0) {
      if (montado.semTexto) mostrarErro(kTextoNaoSalvo, false);
      return;
    }
    var enviados = { nota: "nota" in corpo, justificativa: "justificativa" in corpo };
    if (enviados.nota) alterado.nota = false;
    if (enviados.justificativa) alterado.justificativa = false;

    emAndamento = true;
    falhaRecuperavel = null;
    root.setAttribute("data-estado", "salvando");
    if (finalizar) anunciar("Enviando…");
    /* Finishing with a text that cannot be saved keeps the fields in view, to shorten it. */
    if (finalizar && montado.semTexto) editando = true;
    enviar(corpo).then(function (resposta) {
      return tratarResposta(corpo, resposta);
    }, function () {
      return { estado: "erro", falha: { texto: kSemConexao, recuperavel: true } };
    }).then(function (resultado) {
      emAndamento = false;
      if (resultado.estado === "repetir") {
        /* The same save again, without the refused text. */
        alterado.justificativa = true;
        if (enviados.nota) alterado.nota = true;
        atualizarContagem("agora");
        salvar(finalizar);
        return;
      }
      if (finalizar) finalizando = false;
      if (resultado.estado === "salvo") concluirSalvo(corpo, montado.semTexto);
      else concluirFalha(corpo, enviados, resultado.falha);
      atualizarEstadoDoBotao();
      root.setAttribute("data-estado", salvarDeNovo ? "salvando" : resultado.estado);
      enviarPendente();
    });
  }

  function concluirSalvo(corpo, semTexto) {
    if (!alterado.nota) marcarNotaPendente(false);
    if (corpo.finalizar && semTexto) {
      mostrarErro("Sua nota foi enviada. " + kTextoNaoSalvo, false);
    } else if (semTexto) {
      mostrarErro(mensagemDeSucesso(corpo).replace(/\.$/, ", mas o motivo não. ") + kTextoNaoSalvo, false);
    } else {
      anunciar(mensagemDeSucesso(corpo));
    }
    var nota = notaEscolhida();
    if ("nota" in corpo || "justificativa" in corpo) avisarHost("salvo", nota === null ? {} : { nota: nota });
    if (corpo.finalizar) {
      avisarHost("finalizado", { nota: corpo.nota, agradecido: !editando });
      interacaoAvisada = false;
    }
  }

  function concluirFalha(corpo, enviados, falha) {
    if (enviados.nota) alterado.nota = true;
    if (enviados.justificativa) alterado.justificativa = true;
    if (enviados.nota) marcarNotaPendente(true);
    if (falha.recuperavel) falhaRecuperavel = { finalizar: Boolean(corpo.finalizar) };
    mostrarErro(oQueNaoFoiSalvo(corpo) + falha.texto, falha.recuperavel);
  }

  function tentarDeNovo() {
    if (!falhaRecuperavel || emAndamento) return;
    var finalizar = falhaRecuperavel.finalizar;
    if (finalizar) finalizando = true;
    atualizarEstadoDoBotao();
    salvar(finalizar);
  }

  /* --- Pauses ---------------------------------------------------------------------------------- */

  function salvarTextoLogo() {
    if (temporizadorTexto) clearTimeout(temporizadorTexto);
    temporizadorTexto = setTimeout(function () { temporizadorTexto = 0; salvar(false); }, kPausaTextoMs);
  }

  function salvarNotaLogo() {
    if (temporizadorNota) clearTimeout(temporizadorNota);
    temporizadorNota = setTimeout(function () { temporizadorNota = 0; salvar(false); }, kPausaSetasMs);
  }

  /* Sends at once what a pause was holding back. */
  function salvarPausados() {
    var havia = temporizadorTexto || temporizadorNota;
    if (temporizadorTexto) clearTimeout(temporizadorTexto);
    if (temporizadorNota) clearTimeout(temporizadorNota);
    temporizadorTexto = temporizadorNota = 0;
    return Boolean(havia);
  }

  /* --- Events ---------------------------------------------------------------------------------- */

  function ehOpcaoDeNota(elemento) {
    return elemento && elemento.tagName === "INPUT" && elemento.name === "nota";
  }

  /* Arrows move across the scale without a save on every step: the score is saved after a short
     pause, or when the focus leaves the scale. A click, Space or Enter saves at once. */
  root.addEventListener("keydown", function (evento) {
    if (!ehOpcaoDeNota(evento.target)) return;
    if (/^Arrow/.test(evento.key)) {
      viaSetas = true;
      return;
    }
    if (evento.key !== "Enter") return;
    /* Enter on a score chooses it, as Space does, instead of submitting the form. */
    evento.preventDefault();
    if (evento.target.checked && !temporizadorNota) return;
    evento.target.checked = true;
    alterado.nota = true;
    salvarPausados();
    salvar(false);
  });

  root.addEventListener("keyup", function () { viaSetas = false; });

  root.addEventListener("change", function (evento) {
    if (!ehOpcaoDeNota(evento.target)) return;
    alterado.nota = true;
    if (viaSetas) {
      viaSetas = false;
      salvarNotaLogo();
      return;
    }
    salvarPausados();
    salvar(false);
  });

  root.addEventListener("input", function (evento) {
    if (evento.target.id !== "justificativa") return;
    alterado.justificativa = true;
    var passou = textoLongoDemais() && evento.target.getAttribute("aria-invalid") !== "true";
    atualizarContagem(passou ? "agora" : "depois");
    salvarTextoLogo();
  });

  root.addEventListener("focusout", function (evento) {
    var saiu = evento.relatedTarget;
    if (evento.target.id === "justificativa" && temporizadorTexto) {
      clearTimeout(temporizadorTexto);
      temporizadorTexto = 0;
      salvar(false);
    }
    var escala = document.getElementById("nps-escala");
    if (ehOpcaoDeNota(evento.target) && temporizadorNota && !(saiu && escala.contains(saiu))) {
      clearTimeout(temporizadorNota);
      temporizadorNota = 0;
      salvar(false);
    }
  });

  root.addEventListener("click", function (evento) {
    if (!evento.target.closest || !evento.target.closest("#nps-mudar")) return;
    editando = true;
    ajustarModo(document);
    anunciar("");
    var alvo = root.querySelector("input[name=nota]:checked") || document.getElementById("nota-1");
    alvo.focus();
  });

  root.addEventListener("submit", function (evento) {
    evento.preventDefault();
    if (finalizando) return;
    salvarPausados();
    if (notaEscolhida() === null) {
      mostrarErro(kEscolhaUmaNota, false);
      var primeira = document.getElementById("nota-1");
      if (primeira) primeira.focus();
      return;
    }
    finalizando = true;
    editando = false;
    atualizarEstadoDoBotao();
    salvar(true);
  });

  tentarBotao.addEventListener("click", tentarDeNovo);
  window.addEventListener("online", tentarDeNovo);

  /* Esc inside the frame closes the host's window, as Esc outside it does. */
  document.addEventListener("keydown", function (evento) {
    if (evento.key === "Escape" && !evento.defaultPrevented) avisarHost("fechar", {});
  });

  /* After finishing, the host closes its window by itself unless the user is still at work here:
     the first key or touch after the finish tells it so. */
  function avisarInteracao() {
    if (interacaoAvisada || formulario().getAttribute("data-status") !== "respondido") return;
    interacaoAvisada = true;
    avisarHost("interacao", {});
  }
  document.addEventListener("keydown", avisarInteracao, true);
  document.addEventListener("pointerdown", avisarInteracao, true);

  /* What a pause was still holding back is sent when the page goes away (the host closed its
     window, the user left). */
  window.addEventListener("pagehide", function () {
    var pausado = salvarPausados();
    if (!pausado && !alterado.justificativa && !alterado.nota) return;
    var corpo = montarCorpo(false).corpo;
    if (Object.keys(corpo).length === 0) return;
    fetch(endpoint, {
      method: "PATCH",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(corpo),
      credentials: "same-origin",
      keepalive: true
    }).catch(function () {});
  });

  atualizarContagem("nunca");
})();
